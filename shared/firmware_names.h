// Names of the firmware images that the boots of the slaves read from the CDB's firmware list
// (or a firmware file): one place for the drivers, the boards and the tools that name them.
#pragma once

// BrekD and the older SIO slave.
inline constexpr char kFwBrekdRamCode[] = "CS_D_BOOT_RAM_CODE";  // bootstrap and RAM loader
inline constexpr char kFwBrekdMonitor[] = "CS_D_MONITOR_CODE";
inline constexpr char kFwBrekdMonitorBoot[] = "CS_D_MONITOR_BOOT_CODE";  // programs the monitor
inline constexpr char kFwBrekdOperating[] = "BREKD_OP";
inline constexpr char kFwBrekdLoader[] = "BREKD_RLD";
inline constexpr char kFwSioOperating[] = "SIO_OP";
inline constexpr char kFwSioPromLoader[] = "SIO_PLD";
inline constexpr char kFwSioRamLoader[] = "SIO_RLD";

// The board modules.
inline constexpr char kFwBoardBoot[] = "CS_AC_BOOT_RAM_CODE";
inline constexpr char kFwBrekaOperating[] = "BREKA_OP";
inline constexpr char kFwBrekcOperating[] = "BREKC_OP";

// The network multiplexer.
inline constexpr char kFwVciBoot[] = "VCI_QORN_CODE_H86";  // loaded into RAM at every boot
inline constexpr char kFwVciDiagServer[] = "VCI_DIAGSERVER_CODE";
inline constexpr char kFwVciMonitor[] = "VCI_CE_MONITOR_CODE";
inline constexpr char kFwVciOperating[] = "VCI_CS_OPERATING_CODE";
inline constexpr char kFwVciTransport[] = "VCI_TL_OPERATING_CODE";  // written only when present
