// Build identification of the message-transport library.
extern "C" const char xm_build_id[] = "xm";
