# File versions of the deliverables, in one place. The version checker's table expects
# Mirrox 2.0.1.0, QORNBrekD 2.0.0.0, QORNVCI 1.20.1.0 and QornCorvex 1.0.1.0.
set(QORN_VERSION_QORN        1 0 0 0)
set(QORN_VERSION_QORNBrekD   2 0 0 0)
set(QORN_VERSION_QornVCI     1 20 1 0)
set(QORN_VERSION_QornCorvex  1 0 1 0)
set(QORN_VERSION_QORNVersion 1 0 0 0)
set(QORN_VERSION_Mirrox      2 0 1 0)
set(QORN_VERSION_QornLaunch  1 0 0 0)

# Installed layout: the libraries side by side (QORN finds its drivers beside itself), the
# programs under bin/, the public headers under include/qorn/.
set(QORN_INSTALL_DIR lib/qorn)
set(QORN_INSTALL_BIN_DIR bin)
