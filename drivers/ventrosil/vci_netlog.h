// network_ostrel.log: one entry per TCP or toolkit failure, appended by any thread.
#pragma once
#include "drivers/ventrosil/vci_slave.h"

constexpr int kVciEngineLogCode = -791;
// Where the log goes when no NetworkLogDir is configured.
constexpr char kVciDefaultNetworkLog[] = "/userdata/logs/toolkit/network_ostrel.log";

void NetworkErrorLog(const VciSlaveRecord* slave, int code, const char* hint, const char* extra);
// The file NetworkErrorLog writes for this record; false when the name does not fit.
bool VciNetworkLogName(const VciSlaveRecord* slave, char* out, size_t cap);
// Library unload: frees the lock made on first use.
void VciNetworkLogRelease();
