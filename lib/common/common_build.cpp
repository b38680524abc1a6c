// Build identification of the daemon's plug-in library.
extern "C" const char sorvel_common_build_id[] = "sorvel_common";
