#ifndef BTLOCK73BRIDGE_H
#define BTLOCK73BRIDGE_H
/*
 * The bridge library (libbtlock73L-bridge.so): the four functions of the
 * encoder library (Btlock73L.h), each carried to the vendor's Windows DLL
 * through the bridge program btlock73-bridge.exe, which the library runs
 * under wine and keeps running. The program loads it in place of the
 * simulator when Option.ini says [Encoder] Library=bridge.
 *
 * Calls never overlap: one at a time reaches the bridge. A call that gets no
 * answer in time, or whose bridge ends or answers nonsense, fails with one of
 * the codes below and never reports a card as written; the bridge is ended
 * and started again at the next call. A bridge found dead before a call is
 * started again for that call, which fails only when the new one cannot
 * start. SerialNo_FromNow has no room for an error: when it fails it returns
 * 0 and the next Write_Guest_Card fails with the same code without being
 * carried, so no card is written with a number the encoder did not give.
 */

#include <stddef.h>
#include <stdint.h>

/* The bridge could not be started: wine did not run, the DLL is missing or
   lacks one of the four functions, or the bridge did not say it was ready
   in time. */
#define BTLOCK73_BRIDGE_NOT_STARTED 9001
/* No answer within the call's time limit; the bridge was ended. */
#define BTLOCK73_BRIDGE_TIMEOUT 9002
/* The bridge ended during the call, or its answer could not be read or
   belongs to no such call (a Read_Guest_Card result outside 16 bits). */
#define BTLOCK73_BRIDGE_BROKEN 9003

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one message of the library, UTF-8, without a line break: the
   bridge's start and its failures. May be called on any thread that calls
   the library, never on two at once. */
typedef void (*Btlock73BridgeReport)(const char* message);

typedef struct Btlock73BridgeSettings {
    const char* wine;            /* the command that runs the bridge: a path, or a name on PATH */
    const char* bridge;          /* the bridge program, btlock73-bridge.exe */
    const char* dll;             /* the vendor's DLL, given to the bridge as Z:\... */
    int32_t callTimeoutMs;       /* a call's time limit, a start of the bridge within it
                                    included; also the limit of Btlock73Bridge_Start */
    Btlock73BridgeReport report; /* may be null */
    const char* winePrefix;      /* WINEPREFIX of the bridge; null or "": the caller's */
} Btlock73BridgeSettings;

/* Takes the settings (copied) and starts the bridge, waiting until it says
   it is ready or the time limit passes. 0 when it is ready; otherwise
   BTLOCK73_BRIDGE_NOT_STARTED, and the next call tries again. `message`
   (may be null) receives what happened, UTF-8, NUL-terminated, cut to
   `size`. */
__attribute__((visibility("default"))) int32_t
Btlock73Bridge_Start(const Btlock73BridgeSettings* settings, char* message, size_t size);

/* Ends the bridge: closes its input, waits briefly, then kills it. Later
   calls start it again. */
__attribute__((visibility("default"))) void Btlock73Bridge_Stop(void);

#ifdef __cplusplus
}
#endif

#endif /* BTLOCK73BRIDGE_H */
