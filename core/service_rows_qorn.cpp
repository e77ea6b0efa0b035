// The service rows of this library that its builds answer differently: the version texts and
// the stores of host values, hooks and flags for the descriptors made later.
#include "core/error_text.h"
#include "core/output_hooks.h"
#include "core/service_request.h"
#include "core/slave_system.h"

namespace {

constexpr char kServiceVersion[] = "V1.0";

void set_host_values(intptr_t* dest, const intptr_t* a) {
    for (int i = 0; i < kHostValues; ++i) dest[i] = a[i];
}

}  // namespace

int SIProfileServiceArgs(int code) {
    switch (code) {
        case 0: case 306: case 1089: return 1;
        case 1088: case 1091: case 1092: return 3;
        case 1090: return 0;
        default: return -1;
    }
}

bool SIProfileServiceUnready(int, int code, const intptr_t* a, SIServiceAnswer* out) {
    *out = {0, false};
    switch (code) {
        case 0:
        case 306:
            if (!SIStoreText(a[0], kServiceVersion)) *out = SIServiceQuiet(SI_ERR_UNSUPPORTED);
            return true;
        case 1088:
            set_host_values(g_si_slave_host.vci_values, a);
            set_host_values(g_si_slave_host.brekd_values, a);
            return true;
        case 1089: g_si_output.boot_message = reinterpret_cast<SIBootMessageFn>(a[0]); return true;
        case 1090: g_si_output.host_flag = 1; return true;
        case 1091: set_host_values(g_si_slave_host.vci_values, a); return true;
        case 1092: set_host_values(g_si_slave_host.corvex_values, a); return true;
        default: return false;
    }
}

bool SIProfileServiceReady(int, int, const intptr_t*, SIServiceAnswer*) { return false; }
