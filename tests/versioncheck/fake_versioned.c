/* A library that carries only a file version (or none): what the version checker reads. */
int fake_versioned_library(void) { return 1; }
