// The `netappdump` format filter: the dump format written by NetApp filers, 1024-byte
// records (magic 60012 at offset 24, words summing to 84446) each followed by a
// counted run of 1024-byte data records. Records are metadata; the data blocks of one
// file are counted across its inode and address records so that the end of the file
// is a boundary and the unused tail of its last block padding.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "filters/sq_filter.h"

constexpr uint8_t SQ_FILTER_NETAPPDUMP_TYPE = 21;
constexpr uint32_t SQ_FILTER_NETAPPDUMP_RECORD_SIZE = 1024;
constexpr uint32_t SQ_FILTER_NETAPPDUMP_MAGIC_OFFSET = 24;
constexpr uint32_t SQ_FILTER_NETAPPDUMP_MAGIC = 60012;
// The sum of a record's 256 big-endian words, modulo 2^32.
constexpr uint32_t SQ_FILTER_NETAPPDUMP_CHECKSUM = 84446;

// Fills the registration of "netappdump" (type 21, magic 00 00 EA 6C at offset 24,
// records of 1024 bytes).
void sq_filter_netappdump_fill(sq_filter_registration *registration);
