/**
 * \file tarvex.h
 * \brief Tarvex, the serial line library.
 *
 * Port functions work on a process-wide table of 201 rows, one per port
 * number 0..200; port number n names the device COMn. Framing helpers,
 * CRCs and byte-order conversions work on caller-owned buffers only.
 *
 * Calling convention: the platform's default C convention (cdecl on
 * 32-bit Windows). Names are exported undecorated.
 *
 * Booleans: every bool result is C's one-byte bool: only the low byte of
 * the return register (AL) is set, the rest may hold anything (the CRC
 * checks leave it non-zero). A caller that declares such a result as a
 * 4-byte BOOL reads a false as true. Declare it as one byte:
 *   C#      [DllImport("Tarvex", CallingConvention = CallingConvention.Cdecl)]
 *           [return: MarshalAs(UnmanagedType.U1)]
 *           static extern bool Check_CRC32(byte[] block, uint count);
 *   VB.NET  <DllImport("Tarvex", CallingConvention:=CallingConvention.Cdecl)>
 *           Function Check_CRC32(block As Byte(), count As UInteger) _
 *               As <MarshalAs(UnmanagedType.U1)> Boolean
 *   Delphi  function Check_CRC32(block: PByte; count: Cardinal): ByteBool;
 *               cdecl; external 'Tarvex.dll';
 * (Delphi's one-byte Boolean works too; LongBool and BOOL do not. C#'s
 * default bool marshalling is the 4-byte BOOL.)
 * The int results are 4 bytes (C# int, VB Integer, Delphi Integer); uint32_t
 * is C# uint, VB UInteger, Delphi Cardinal; char is one byte (C# byte or
 * sbyte, not C#'s 2-byte char).
 *
 * A port number outside 0..200 names a port that does not exist: setters
 * do nothing, COM_Open returns 0, reads, writes and queries return false
 * or 0, and COM_Close returns true.
 *
 * Null pointers: every function checks the pointers it needs before it
 * touches the line or any buffer. A transfer then sends and reads nothing
 * and returns false; a helper writes nothing and returns false or 0 (the
 * void ones simply return). A pointer a call does not need may be null: the
 * buffer of a 0-byte read or write, the source of a conversion of 0 bytes
 * (a destination that gets only its terminator must still be given).
 *
 * Threads: any thread may use any port, one call at a time per port; calls
 * on different ports never interfere. On one port, COM_Open, COM_Close,
 * COM_Setting, COM_Initialize and DCB_Clear are serialised against each
 * other and against the start of each transfer: a second COM_Open from
 * another thread waits and returns -99, a second COM_Close finds the port
 * closed and releases nothing. No lock is held while a transfer or
 * WaitRxEvent blocks, so COM_Close from another thread ends one early: it
 * returns false and never touches a device opened after the close. COM_Close
 * returns once such a call has let go of the device (waiting at most about
 * 2 s), so a COM_Open right after it finds the device free. Two transfers at
 * once on one port are the caller's fault: memory stays safe, but their bytes
 * mix on the line in no defined order. The CRC tables may be filled while other
 * threads compute CRCs; each fill writes the same values, but a CRC computed
 * during the first fill may see a partly filled table.
 */
#ifndef TARVEX_H
#define TARVEX_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#define TARVEX_API
#else
#define TARVEX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Port settings ---------------------------------------------------- */

/** Stores the line settings of a port for the next COM_Open and clears its
 * debug flag. Touches no device.
 * \param port port number 0..200.
 * \param baud 110, 300, 600, 1200, 2400, 4800, 14400, 19200, 38400, 56000,
 *       57600, 115200 or 256000; any other value means 9600.
 * \param dataBits data bits per character; only the low byte is used.
 * \param parity 'N', 'O', 'E' or 'M' in either case; any other character
 *       keeps the device's present parity, 0 (winbase.h's NOPARITY)
 *       included: no parity is 'N'.
 * \param stopBits the number 1 one stop bit, 2 two, any other value one and
 *       a half. These are not winbase.h's codes: ONESTOPBIT (0) and the
 *       characters '1' and '2' mean one and a half (only TWOSTOPBITS, 2,
 *       agrees). One and a half stop bits go with 5 data bits only; with 6
 *       to 8, COM_Open and COM_Setting return -1 on every platform.
 * \param readTimeoutMs T, the fixed part of the read time-out: a read of n
 *       bytes waits at most 500*n + T ms, a write at most 500*n + 1000 ms.
 *       Both sums are computed without overflow and held to 0 ms at least
 *       and at most 4294967294 ms (about 49.7 days) on Linux, 2147483647 ms
 *       (about 24.8 days) on Windows, so a negative T
 *       shortens reads: T = -1 gives a one-byte read 499 ms, and T <= -500
 *       gives it 0 ms (it takes what is waiting and returns at once). */
TARVEX_API void COM_Initialize(int port, int baud, int dataBits, char parity,
                               char stopBits, int readTimeoutMs);

/** Configures an open port anew with these settings, which are stored for
 * later opens too. The parameters are those of COM_Initialize.
 * \param port port number 0..200.
 * \param baud line rate, as for COM_Initialize.
 * \param dataBits data bits, as for COM_Initialize.
 * \param parity parity character, as for COM_Initialize.
 * \param stopBits stop bits, as for COM_Initialize.
 * \param readTimeoutMs fixed part of the read time-out, as for
 *        COM_Initialize (negative values included).
 * \retval 1 applied.
 * \retval 0 port not open, or a configuration call failed.
 * \retval -1 the device refused the line state or reported back another (the
 *         port stays open, with the line state it had). */
TARVEX_API int COM_Setting(int port, int baud, int dataBits, char parity,
                           char stopBits, int readTimeoutMs);

/** Resets the port's stored line-state record to 9600 8N1 with every flag
 * clear. The record is replaced by the device's state at each configuration,
 * so this never reaches the line by itself.
 * \param port port number 0..200. */
TARVEX_API void DCB_Clear(int port);

/** Sets the port's debug flag: true exactly when value is 1. The flag is only
 * stored and returned.
 * \param port port number 0..200.
 * \param value 1 sets the flag, any other value clears it. */
TARVEX_API void DebugSetting(int port, int value);

/** The port's debug flag as DebugSetting left it.
 * \param port port number 0..200.
 * \return the flag; false for a port that does not exist. */
TARVEX_API bool Get_DebugFlag(int port);

/** Whether the library holds the port open.
 * \param port port number 0..200.
 * \return true while the port is open (configured or not). */
TARVEX_API bool IsOpened(int port);

/** The port's device handle.
 * \param port port number 0..200.
 * \return the handle while the port is open, otherwise a null handle. */
TARVEX_API void *GetCommHandle(int port);

/* ---- Open, close, transfer -------------------------------------------- */

/** Opens `\\?\COMn` exclusively and applies the stored settings.
 * \param port port number 0..200.
 * \retval 1 opened and configured.
 * \retval -99 already open (nothing touched).
 * \retval 0 the device did not open, or it opened but a configuration call
 *         failed (the port then stays open: call COM_Close to release it).
 * \retval -1 the device refused the line state or reported back another
 *         rate, byte size, parity or stop bits (the port is closed again). */
TARVEX_API int COM_Open(int port);

/** Closes the port, restoring the time-outs found at the last configuration.
 * The line state stays as the library set it. On Linux, a low-latency flag
 * (ASYNC_LOW_LATENCY) that COM_Open turned on is turned off again: it is the
 * driver's, system-wide; one found on stays on.
 * \param port port number 0..200.
 * \return always true. */
TARVEX_API bool COM_Close(int port);

/** Reads count bytes into buf. On false, the bytes that did arrive are in buf
 * and gone from the receive queue.
 * \param port port number 0..200.
 * \param[out] buf room for count bytes; a null buf with count > 0 gives
 *        false and reads nothing.
 * \param count bytes to read.
 * \return true when all of them arrived within 500*count + T ms, held to
 *         0 .. 4294967294 ms on Linux, 0 .. 2147483647 ms on Windows (see
 *         COM_Initialize); a read of 0 bytes on an
 *         open port is true. */
TARVEX_API bool COM_Read(int port, unsigned char *buf, uint32_t count);

/** Writes count bytes from buf.
 * \param port port number 0..200.
 * \param[in] buf count bytes; a null buf with count > 0 gives false and
 *        sends nothing.
 * \param count bytes to write.
 * \return true when all were written within 500*count + 1000 ms, held to
 *         at most 4294967294 ms on Linux, 2147483647 ms on Windows. */
TARVEX_API bool COM_Write(int port, const unsigned char *buf, uint32_t count);

/** Discards the receive queue: what the device has received and not yet
 * read, bytes read ahead by the library included. On Linux a queue found
 * empty is not flushed: the check costs far less than a flush.
 * \param port port number 0..200.
 * \return nonzero when emptied; 0 on a port that is not open. */
TARVEX_API int COM_RxBuffer_Clear(int port);

/** Discards the transmit queue.
 * \param port port number 0..200.
 * \return nonzero when emptied; 0 on a port that is not open. */
TARVEX_API int COM_TxBuffer_Clear(int port);

/** Bytes waiting in the receive queue (also clears the device's error
 * state).
 * \param port port number 0..200.
 * \return the count; 0 on a port that is not open or when the query fails. */
TARVEX_API uint32_t Get_RxBufferSize(int port);

/** Bytes waiting in the transmit queue (also clears the device's error
 * state).
 * \param port port number 0..200.
 * \return the count; 0 on a port that is not open or when the query fails. */
TARVEX_API uint32_t Get_TxBufferSize(int port);

/** Blocks until a character arrives.
 * \param port port number 0..200.
 * \return true when a received character ended the wait, false when the
 *         wait failed (port not open, device gone). */
TARVEX_API bool WaitRxEvent(int port);

/** Clears the device's error state.
 * \param port port number 0..200.
 * \return nonzero on success. */
TARVEX_API int SetRxEvent(int port);

/** Waits for the acknowledgement byte 0x06 after the caller has sent a
 * message, in at most three one-byte reads; after each wrong byte it sends
 * the count bytes of msg again. A null reply, or a null msg with count > 0,
 * gives false at once: nothing is read, sent or written.
 * \param port port number 0..200.
 * \param[in] msg the message to send again, count bytes.
 * \param[out] reply room for 4 bytes: on return the last byte read (or 0)
 *        and three zero bytes.
 * \param count length of msg.
 * \return true when 0x06 arrived. */
TARVEX_API bool ACK_Check(int port, const unsigned char *msg,
                          unsigned char *reply, int count);

/* ---- Block check characters, hex text and BCD ------------------------- */

/** Stores the XOR of block[0..count-1] at block[count] and 0x00 at
 * block[count+1].
 * \param[in,out] block count data bytes, and room for 2 more (2 bytes in all
 *        when count <= 0).
 * \param count data bytes. */
TARVEX_API void Make_1Byte_BCC(unsigned char *block, int count);

/** Stores the XOR, then the sum modulo 256, then 0x00 after the block.
 * \param[in,out] block count data bytes, and room for 3 more (3 bytes in all
 *        when count <= 0).
 * \param count data bytes. */
TARVEX_API void Make_2Byte_BCC(unsigned char *block, int count);

/** Checks the XOR check character that Make_1Byte_BCC stores.
 * \param[in] block count data bytes and the check character.
 * \param count data bytes.
 * \return true when block[count] holds the XOR of block[0..count-1]. */
TARVEX_API bool Check_1Byte_BCC(const unsigned char *block, int count);

/** Checks the two check characters that Make_2Byte_BCC stores.
 * \param[in] block count data bytes and the two check characters.
 * \param count data bytes.
 * \return true when block[count] holds the XOR and block[count+1] the sum
 *         modulo 256 of block[0..count-1]. */
TARVEX_API bool Check_2Byte_BCC(const unsigned char *block, int count);

/** Writes 2*count uppercase hex digits of src to dst, no terminator.
 * \param[out] dst room for 2*count characters.
 * \param[in] src count bytes.
 * \param count bytes to convert. */
TARVEX_API void Bcd_To_Ascii(char *dst, const unsigned char *src, int count);

/** Writes 2*count uppercase hex digits of src and a NUL. A count above 127
 * converts the first 127 bytes, a negative count converts nothing (only the
 * NUL is written).
 * \param[out] dst room for 2*count + 1 characters.
 * \param[in] src count bytes.
 * \param count bytes to convert, 0..127. */
TARVEX_API void Ascii_To_HexStr(char *dst, const unsigned char *src, int count);

/** Decodes count hex characters (either case) into count/2 + count%2 bytes.
 * No character is rejected: one up to '9' gives its low four bits, any other
 * (c + 9) & 0x0F, so 'G' gives 0 and ':' gives 3. With an odd count the
 * last byte's low nibble is 0. A larger count decodes the first 256
 * characters, a negative count decodes nothing.
 * \param[out] dst room for count/2 + count%2 bytes.
 * \param[in] src count characters.
 * \param count characters to decode, 0..256. */
TARVEX_API void Ascii_To_Bcd(unsigned char *dst, const char *src, int count);

/** Decodes as Ascii_To_Bcd does, then writes a 0x00 after the bytes.
 * \param[out] dst room for count/2 + count%2 + 1 bytes.
 * \param[in] src count characters.
 * \param count characters to decode, 0..256. */
TARVEX_API void HexStr_To_Ascii(unsigned char *dst, const char *src, int count);

/* ---- CRCs and byte order ---------------------------------------------- */

/** Fills the CRC-16 table; call once before any CRC-16 is computed. Until
 * then the table is zero and every register stays 0. Safe while other
 * threads compute CRCs (see Threads above). */
TARVEX_API void make_crc_table(void);

/** Fills the CRC-32 table; call once before any CRC-32 is computed. Until
 * then the table is zero and every register stays 0. Safe while other
 * threads compute CRCs (see Threads above). */
TARVEX_API void make_crc32_table(void);

/** CRC-16 (polynomial 0x1021, initial 0, MSB first) of block[0..count-1],
 * stored high byte first at block[count], each byte below 0x20 raised by
 * 0x20.
 * \param[in,out] block count data bytes and room for 2 more.
 * \param count data bytes, 0..65535. */
TARVEX_API void Make_CRC(unsigned char *block, int count);

/** Checks the CRC-16 that Make_CRC stores.
 * \param[in] block count data bytes and the 2 CRC bytes.
 * \param count data bytes, 0..65535.
 * \return true when block[count..count+1] hold the CRC as Make_CRC writes it.
 */
TARVEX_API bool Check_CRC(const unsigned char *block, int count);

/** CRC-32 register (reflected 0xEDB88320, initial 0, no final complement) of
 * block[0..count-1], stored most significant byte first at
 * block[count..count+3].
 * \param[in,out] block count data bytes and room for 4 more.
 * \param count data bytes. */
TARVEX_API void Make_CRC32(unsigned char *block, uint32_t count);

/** Checks the CRC-32 that Make_CRC32 stores.
 * \param[in] block count data bytes and the 4 CRC bytes.
 * \param count data bytes.
 * \return true when block[count..count+3] hold the register as Make_CRC32
 *         writes it. */
TARVEX_API bool Check_CRC32(const unsigned char *block, uint32_t count);

/** The complemented CRC-32 register of block[0..count-1], stored least
 * significant byte first at block[count..count+3].
 * \param[in,out] block count data bytes and room for 4 more.
 * \param count data bytes. */
TARVEX_API void Make_CRC32Bin(unsigned char *block, uint32_t count);

/** Runs the CRC-32 register over count + 4 bytes, data and the CRC that
 * Make_CRC32Bin stores.
 * \param[in] block count data bytes and the 4 CRC bytes.
 * \param count data bytes.
 * \return true on a residue of 0xDEBB20E3. */
TARVEX_API bool Check_CRC32Bin(const unsigned char *block, uint32_t count);

/** 4 bytes to a 32-bit value, least significant byte first.
 * \param[in] src 4 bytes.
 * \return the value. */
TARVEX_API uint32_t Byte_To_LongLSBMSB(const unsigned char *src);

/** 4 bytes to a 32-bit value, most significant byte first.
 * \param[in] src 4 bytes.
 * \return the value. */
TARVEX_API uint32_t Byte_To_LongMSBLSB(const unsigned char *src);

/** A 32-bit value to 4 bytes, least significant byte first, and a 0x00.
 * \param value the value.
 * \param[out] dst room for 5 bytes. */
TARVEX_API void Long_To_ByteLSBMSB(uint32_t value, unsigned char *dst);

/** A 32-bit value to 4 bytes, most significant byte first.
 * \param value the value.
 * \param[out] dst room for exactly 4 bytes. */
TARVEX_API void Long_To_ByteMSBLSB(uint32_t value, unsigned char *dst);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_H */
