// Huge-page layer beneath the huge pool. This platform offers the library no
// huge-page memory, so the layer never holds a huge-page block; what remains is the
// process-wide state that the memory set-up starts and ends with the memory banks.
#pragma once

// Creates the huge-page state (limit unlimited, nothing reserved or allocated).
// True on success. Called once by the memory set-up, before other threads run.
bool mem_huge_page_initialise();

// Reports leaked huge-page blocks and ends the state. Asserts "Not initialised."
// when the state does not exist.
void mem_huge_page_finalise();
