// The 16-bit memory stand-in calls no OS service: the same selector table serves both builds.
#include "platform/posix/mem16.cpp"
