// The Windows socket layer's start and socket creation with the system call passed in, so
// that a test can stand in for an older system's answers.
#pragma once
#include <winsock2.h>

#include "platform/socket.h"

using WsaStartupFn = int(WSAAPI*)(WORD, LPWSADATA);
using WsaSocketFn = SOCKET(WSAAPI*)(int, int, int, LPWSAPROTOCOL_INFOW, GROUP, DWORD);

int socket_layer_start_using(WsaStartupFn startup);
Socket socket_create_using(WsaSocketFn create);
