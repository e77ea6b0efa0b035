// The network fall-back of the locate: when no card opens, the multiplexer is looked for on
// the network with the Ventrosil driver's logon and threads. Until that code is shared, no
// network multiplexer is ever found, and the locate ends with "no connection".
#include "drivers/corvex/corvex_state.h"

namespace {
constexpr int kNoConnection = -771;
}

int CorvexLocateTcp(const char*) {
    CorvexTraceOut("LOGON_CONNECT_ATTEMPTS\n");
    return kNoConnection;
}

int CorvexNetworkBoot(CorvexCard*) { return -7; }
int CorvexNetworkCableType(CorvexCard*) { return -792; }
void CorvexNetworkClose(CorvexCard*) {}
