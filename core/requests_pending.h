// The master commands and table tasks that the signal and service tasks push, as the request
// layer names them. Until that layer is merged, requests_pending.cpp holds weak stand-ins.
#pragma once
#include <cstdint>

// Task handlers (pushed with SITaskCall).
int SIStartAfCmd();           // no arguments; event 0 after sending
int SIReserveTablesCmd();     // "ui": table set, sizes flag; event 105 with 0 or -2002
int SIServiceTableTask();     // no arguments; event 105 with 1 success, 0 failure
int SICmdRoundTrip();         // no arguments; event 0
int SICmdWithData();          // "ipu": argument, data, length; event 0
int SIReleaseForEcuChange();  // "i": flag; event 0
int SISendTableEntry();       // parameters in the channel's table-entry fields; event 105 1/0
// Plain call: 0, -191, or an exception result.
int SISelectMuxPin(int pin_plus_1, int type, int argument, int retry);
