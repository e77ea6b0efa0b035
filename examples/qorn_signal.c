/* Runs one signal through QORN and prints its answer bytes or the error text.
     qorn_signal CDB SLAVE-STRING ECU SIGNAL
   for example: qorn_signal my.cdb "BREKD 1" MOTOR Rpm */
#include <stdint.h>
#include <stdio.h>

#include <qorn/qorn.h>

static const char* error_text(int code) {
    const char* text = NULL;
    if (SIService(0, 1, QORN_SVC_ERROR_TEXT, (intptr_t)code, (intptr_t)&text) != 0 || text == NULL) return "?";
    return text;
}

/* The errors are printed below, once; the default hook would print them too. */
static void no_error_output(int code, const char* text) {
    (void)code;
    (void)text;
}

int main(int argc, char** argv) {
    uint32_t index = 0;
    uint8_t answer[256];
    uint16_t length = sizeof answer;
    int rc;
    if (argc != 5) {
        fprintf(stderr, "usage: qorn_signal CDB SLAVE-STRING ECU SIGNAL\n");
        return 2;
    }
    SISetErrorOutputFn(no_error_output);
    rc = SIInitialise(&index, QORN_INIT_CDB_FILE, argv[1], argv[2]);
    if (rc != QORN_OK) {
        printf("initialise: error %d: %s\n", rc, error_text(rc));
        return 1;
    }
    /* A call polls for one poll cycle (longer while one exchange with the slave runs: see
       qorn.h); a result > 0 means "call again". */
    rc = SISignal((int)index, QORN_SIGNAL_START, argv[3], argv[4], answer, &length, NULL, 0);
    while (rc > 0) rc = SISignal((int)index, QORN_SIGNAL_CONTINUE, NULL, NULL, NULL, NULL, NULL, 0);
    if (rc < 0) {
        printf("error %d: %s\n", rc, error_text(rc));
    } else {
        uint16_t i;
        printf("answer (%u bytes):", (unsigned)length);
        for (i = 0; i < length && i < sizeof answer; ++i) printf(" %02x", answer[i]);
        printf("\n");
    }
    SIService((int)index, 1, QORN_SVC_TERMINATE);
    return rc < 0 ? 1 : 0;
}
