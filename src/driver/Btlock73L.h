#ifndef BTLOCK73L_H
#define BTLOCK73L_H
/*
 * The Bt73 encoder library (btlock73L): the four functions the lock driver
 * calls. The program binds the library when it loads; on Linux it is
 * libbtlock73L.so beside the program, found through the run path $ORIGIN.
 * Our encoder simulator (bt73sim/) provides the same four functions, and a
 * vendor library with them can take its place.
 *
 * Every argument fills one 32-bit slot. Texts are NUL-terminated 8-bit
 * strings (GBK), never null: an empty text is a pointer to "". Out arguments
 * point to the caller's variables and buffers.
 *
 * The first five arguments of Write_Guest_Card and Read_Guest_Card are the
 * same block:
 *   port      port number, 1..6 for COM1..COM6
 *   locktype  lock type code, 1..5
 *   sector    card sector, an unsigned 8-bit value (0..255) widened to the slot
 *   password  the lock system's password
 *   clientid  client identifier of the lock system
 *
 * Result 0 means success; any other value is an error code of the library.
 */

#include <stdint.h>

/* The calling convention: stdcall on 32-bit Windows, the platform's own
   everywhere else. */
#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#define BTLOCK73L_CALL __stdcall
#else
#define BTLOCK73L_CALL
#endif

/* The simulator builds with hidden visibility and exports these four
   explicitly; BTLOCK73L_BUILDING is defined by the library that provides
   them. */
#if defined(_WIN32)
#if defined(BTLOCK73L_BUILDING)
#define BTLOCK73L_API __declspec(dllexport)
#else
#define BTLOCK73L_API __declspec(dllimport)
#endif
#else
#define BTLOCK73L_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Writes a guest card. After the block:
 *   cardno    the new card's number (from SerialNo_FromNow)
 *   arg7      the start moment as the ten-digit number yymmddhhnn, taken as
 *             the unsigned value of the slot
 *   arg8      1
 *   room      room number, 6 characters in the card layout
 *   arg10     "0000", 4 characters
 *   pubdoor   public-door field, 8 characters
 *   start     start of validity, "YYMMDDHHNN", 10 characters
 *   end       end of validity, "YYMMDDHHNN", 10 characters */
BTLOCK73L_API int32_t BTLOCK73L_CALL Write_Guest_Card(int32_t port, int32_t locktype,
                                                      uint32_t sector, const char* password,
                                                      uint32_t clientid, int32_t cardno,
                                                      uint32_t arg7, int32_t arg8, const char* room,
                                                      const char* arg10, const char* pubdoor,
                                                      const char* start, const char* end);

/* Reads the card on the encoder. The out arguments mirror arguments 6 to 13
 * of Write_Guest_Card; the buffers hold 7, 5, 9, 11 and 11 bytes (the
 * characters and their NUL). */
BTLOCK73L_API int16_t BTLOCK73L_CALL Read_Guest_Card(int32_t port, int32_t locktype,
                                                     uint32_t sector, const char* password,
                                                     uint32_t clientid, int32_t* cardno,
                                                     uint32_t* arg7, int32_t* arg8, char* room,
                                                     char* arg10, char* pubdoor, char* start,
                                                     char* end);

/* Makes the encoder beep; the driver passes 1 as mode. */
BTLOCK73L_API int32_t BTLOCK73L_CALL Reader_Alarm(int32_t port, int32_t locktype, int32_t mode);

/* The number to give a new card. */
BTLOCK73L_API int32_t BTLOCK73L_CALL SerialNo_FromNow(void);

#ifdef __cplusplus
}
#endif

/* The widths of the texts in the card layout, without their NUL. */
#define BTLOCK73L_ROOM_CHARS 6
#define BTLOCK73L_ARG10_CHARS 4
#define BTLOCK73L_PUBDOOR_CHARS 8
#define BTLOCK73L_VALIDITY_CHARS 10

#endif /* BTLOCK73L_H */
