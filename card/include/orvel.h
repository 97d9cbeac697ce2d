/**
 * \file orvel.h
 * \brief Orvel, the card library: electronic-purse cards in a reader on a
 * serial line opened with the serial line library (tarvex.h).
 *
 * Every card command takes the port number first, runs to completion on the
 * caller's thread and returns a result code:
 *   0  every exchange was accepted
 *   1  sending the first command block failed
 *   2  the first reply was missing or refused by the reader
 *   3  sending the GET RESPONSE follow-up failed
 *   4  the follow-up's reply was missing or refused
 *   5+ command-specific (see each function)
 * Output buffers are written only on result 0 unless a function says
 * otherwise. Byte parameters use their low 8 bits, word parameters their
 * low 16 bits. Keys given as pointers are 8 raw bytes.
 *
 * Every reply is judged by OrvelRcvFrame: a reply block whose LN or check
 * character disagrees, or that holds a character that is no hex digit, is
 * no valid reply (the command's 2 or 4), so a character corrupted on the
 * line never reaches the caller as data.
 *
 * Null pointers: every function checks the pointers it needs before it
 * sends anything. A card command with a null pointer it needs sends no
 * command block and returns 1, with the same power rule as a length it
 * refuses: a command that powers the card off on result 1 still sends the
 * power-down. The composite commands that power up themselves send nothing
 * at all (OrvelMakeSysKey still powers off, as after any failure of its
 * own). A cipher helper with a null pointer writes nothing. A pointer a call
 * does not read may be null: the keys of a plain (non-MAC) write, the data
 * of a write of 0 bytes, the extra bytes of a CREATE without them.
 *
 * Threads: commands on different ports may run on different threads at
 * once. On one port run one command at a time: a command is a conversation
 * with the reader, and two at once would mix their frames on the line (each
 * may read the other's reply) although memory stays safe. The cipher
 * helpers keep no state and may run on any number of threads.
 *
 * Calling convention: the platform's default C convention (cdecl on 32-bit
 * Windows). Names are exported undecorated. From other languages: every
 * result is a 4-byte int (C# int, VB Integer, Delphi Integer); unsigned
 * char parameters are one byte (C# byte, Delphi Byte), unsigned short ones
 * two (C# ushort, Delphi Word); every pointer is a caller-owned byte buffer
 * of the size the function names (C# byte[], Delphi PByte), never a string
 * the runtime converts. The one-byte bool results of tarvex.h need their
 * own declaration (see there).
 */
#ifndef ORVEL_H
#define ORVEL_H

#if defined(_WIN32)
#define ORVEL_API
#else
#define ORVEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Reader link and card power --------------------------------------- */

/** Sends a command block as a wire frame: the block and its XOR check
 * character as uppercase hex text, then 0x03. Before the frame goes out,
 * every byte the port has received and not yet read (the late reply of an
 * exchange that timed out, or line noise) is discarded, so that it is never
 * taken for this block's reply; bytes that arrive after the frame are kept.
 * When nothing is waiting this costs a check of the receive queue and
 * nothing is flushed (COM_RxBuffer_Clear).
 * \param port port number 0..200, opened with COM_Open.
 * \param[in,out] block len bytes, and room for 2 more: the check character
 *        is written at block[len] and 0x00 at block[len+1].
 * \param len block length, 1..126.
 * \retval 0 written.
 * \retval 1 not written, or len outside 1..126 (nothing sent). */
ORVEL_API int OrvelSendFrame(int port, unsigned char *block, int len);

/** Reads one reply frame (hex text up to 0x03, one failed read allowed in
 * all), decodes it into reply and applies the reader-status rule. The rest
 * of an overlong reply is read and dropped up to its terminator (at most
 * 4096 characters more), so the next reply starts clean.
 * A reply whose first byte is the block start 0x60 must be a block as the
 * library's own are: LN (byte 1) the number of bytes after it less the
 * check character, and the XOR of all bytes, check character (the last)
 * included, 0; every character a hex digit (either case). A reply that does
 * not begin with 0x60 carries no check and is judged by its status alone.
 * \param port port number 0..200, opened with COM_Open.
 * \param[out] reply room for 128 bytes: at most 127 decoded bytes and a
 *        0x00. A refused reply stays decoded here; on 1 nothing is written.
 *        A null reply gives 1 and reads nothing from the line.
 * \retval 0 accepted: reader status 0x00 or 0xE7, or byte 3 is 0x61.
 * \retval 1 no valid reply: silent line, second stall, over 254
 *         characters, odd character count, or a block whose LN, check
 *         character or digits disagree (a corrupted reply).
 * \retval 2 refused (also a reply of fewer than three bytes). */
ORVEL_API int OrvelRcvFrame(int port, unsigned char *reply);

/** Powers the card up.
 * \param port port number 0..200, opened with COM_Open.
 * \retval 0 done.
 * \retval 1 send failed.
 * \retval 2 reply missing or refused.
 * \retval 3 reader status not 0x00. */
ORVEL_API int Gcr400PowerOn(int port);

/** Powers the card down.
 * \param port port number 0..200, opened with COM_Open.
 * \retval 0 done.
 * \retval 1 send failed.
 * \retval 2 reply missing or refused.
 * \retval 3 reader status not 0x00. */
ORVEL_API int Gcr400PowerOff(int port);

/* ---- Card information and file selection ------------------------------ */

/** Reads a block of card information (INS 0xC0). Le by p2: 0xA0, 0xA1, 0xA2
 * give 8, 0xA3 gives 4, 0xA4 gives 13, 0x06 gives 2, any other 0.
 * \param port port number 0..200, opened with COM_Open.
 * \param cla CLA byte.
 * \param p1 P1 byte.
 * \param p2 P2 byte, the information block.
 * \param[out] out room for Le + 1 bytes: Le bytes and a 0x00.
 * \return result code 0..2. */
ORVEL_API int OrvelGetInfo(int port, unsigned char cla, unsigned char p1,
                           unsigned char p2, unsigned char *out);

/** SELECT (INS 0xA4) of fileId, high byte first, then GET RESPONSE.
 * \param port port number 0..200, opened with COM_Open.
 * \param p1 P1 byte.
 * \param p2 P2 byte.
 * \param p3 P3 byte.
 * \param fileId file identifier (low 16 bits).
 * \return result code 0..4. */
ORVEL_API int OrvelSelFil(int port, unsigned char p1, unsigned char p2,
                          unsigned char p3, unsigned short fileId);

/** CLA 0x80 INS 0xD8 P1 0xFF P2 0xFF with 8 data bytes, then GET RESPONSE.
 * \param port port number 0..200, opened with COM_Open.
 * \param p3 P3 byte.
 * \param[in] data 8 bytes.
 * \return result code 0..4. */
ORVEL_API int OrvelSetStatus(int port, unsigned char p3,
                             const unsigned char *data);

/** CLA 0x80 INS 0x14 with no data, then GET RESPONSE.
 * \param port port number 0..200, opened with COM_Open.
 * \param p1 P1 byte.
 * \param p2 P2 byte.
 * \return result code 0..4. */
ORVEL_API int OrvelSwrPrt(int port, unsigned char p1, unsigned char p2);

/* ---- Triple DES, MAC and check-digit helpers (hex text) --------------- */

/** output = E(key1, D(key2, E(key1, input))), two-key triple DES.
 * \param[in] input 16 hex characters; only the first 16 are read.
 * \param[out] output room for 17 bytes: 16 uppercase hex characters and a
 *        NUL.
 * \param[in] key1 16 hex characters and a NUL.
 * \param[in] key2 16 hex characters and a NUL. */
ORVEL_API void Triple_DES_Encryption(const char *input, char *output,
                                     const char *key1, const char *key2);

/** The same value as Triple_DES_Encryption, parameters in another order.
 * \param[in] input 16 hex characters; only the first 16 are read.
 * \param[in] key1 16 hex characters and a NUL.
 * \param[in] key2 16 hex characters and a NUL.
 * \param[out] output room for 17 bytes: 16 uppercase hex characters and a
 *        NUL. */
ORVEL_API void MakeTemSysKey(const char *input, const char *key1,
                             const char *key2, char *output);

/** output = D(key2, E(key1, D(key2, input))). Undoes Triple_DES_Encryption
 * when called with the two keys exchanged.
 * \param[in] input 16 hex characters; only the first 16 are read.
 * \param[out] output room for 17 bytes: 16 uppercase hex characters and a
 *        NUL.
 * \param[in] key1 16 hex characters and a NUL.
 * \param[in] key2 16 hex characters and a NUL. */
ORVEL_API void Triple_DES_Decryption(const char *input, char *output,
                                     const char *key1, const char *key2);

/** CBC MAC with two-key triple DES, zero IV and zero padding.
 * \param[in] input NUL-terminated uppercase hex text, any length.
 * \param[out] output room for the 16 MAC characters; no terminator is
 *        written.
 * \param[in] key1 8 raw bytes.
 * \param[in] key2 8 raw bytes. */
ORVEL_API void MakeMac(const char *input, char *output,
                       const unsigned char *key1, const unsigned char *key2);

/** output[i] = digit of (value of first[i]) XOR (value of second[i]) for 16
 * characters, no terminator. Digits are '0'-'9' and 'A'-'F' only.
 * \param[in] first 16 hex characters.
 * \param[out] output room for 16 characters; must not overlap either
 *        operand.
 * \param[in] second 16 hex characters. */
ORVEL_API void ExOr(const char *first, char *output, const char *second);

/** Appends the XOR of the bytes spelled by text[0..count-1] as two hex
 * characters and a NUL. There is no working copy, so no upper limit. With an
 * odd count the last character takes no part (only count/2 pairs are read),
 * and the two characters still go right after it, at text[count]: "010"
 * with count 3 gives "01001".
 * \param[in,out] text count characters and room for 3 more.
 * \param count characters, any count >= 0; a negative count counts as 0. */
ORVEL_API void MakeLrc(char *text, int count);

/** Writes the complemented XOR of the 11 bytes spelled by the 22 characters
 * of input as two hex characters, then two 0x00.
 * \param[in] input 22 hex characters.
 * \param[out] output room for 4 bytes. */
ORVEL_API void GetSum(const char *input, char *output);

/* ---- Binary and record access ----------------------------------------- */

/** READ BINARY (INS 0xB0): one card-output exchange.
 * \param port port number 0..200, opened with COM_Open.
 * \param cla CLA byte.
 * \param p1 P1 byte.
 * \param p2 P2 byte.
 * \param le bytes to read, 0..121; a larger le sends nothing and gives 1.
 * \param[out] out room for le + 1 bytes: le bytes and a 0x00; untouched on
 *        1 and 2.
 * \return result code 0..2. */
ORVEL_API int OrvelRdBin(int port, unsigned char cla, unsigned char p1,
                         unsigned char p2, unsigned char le,
                         unsigned char *out);

/** READ RECORD (INS 0xB2): one card-output exchange.
 * \param port port number 0..200, opened with COM_Open.
 * \param cla CLA byte.
 * \param p1 P1 byte, the record number.
 * \param p2 P2 byte.
 * \param le bytes to read, 0..121; a larger le sends nothing and gives 1.
 * \param[out] out room for le + 1 bytes: le bytes and a 0x00; untouched on
 *        1 and 2.
 * \return result code 0..2. */
ORVEL_API int OrvelRdRec(int port, unsigned char cla, unsigned char p1,
                         unsigned char p2, unsigned char le,
                         unsigned char *out);

/** UPDATE BINARY (INS 0xD6) of len data bytes, then GET RESPONSE. With cla
 * 0x04 the MAC variant: three MAC bytes go with the command and three of the
 * card's answer must match. The card is powered off on results 1 and 2 (so
 * a refused length still sends the power-down).
 * \param port port number 0..200, opened with COM_Open.
 * \param cla CLA byte; 0x04 selects the MAC variant.
 * \param p1 P1 byte.
 * \param p2 P2 byte.
 * \param len data bytes, 0..118 (0..115 with MAC); otherwise the command
 *        block is not sent and the result is 1.
 * \param[in] data len bytes.
 * \param[in] keyA 8 raw bytes, read only for the MAC variant.
 * \param[in] keyB 8 raw bytes, read only for the MAC variant.
 * \return result code 0..4, or 5 the card's MAC bytes disagree. */
ORVEL_API int OrvelUpdBin(int port, unsigned char cla, unsigned char p1,
                          unsigned char p2, int len, const unsigned char *data,
                          const unsigned char *keyA, const unsigned char *keyB);

/** WRITE BINARY (INS 0xD0) of len data bytes, then GET RESPONSE; the MAC
 * variant and the limits as for OrvelUpdBin. The card is powered off on
 * results 1 and 2 (so a refused length still sends the power-down).
 * \param port port number 0..200, opened with COM_Open.
 * \param cla CLA byte; 0x04 selects the MAC variant.
 * \param p1 P1 byte.
 * \param p2 P2 byte.
 * \param len data bytes, 0..118 (0..115 with MAC); otherwise the command
 *        block is not sent and the result is 1.
 * \param[in] data len bytes.
 * \param[in] keyA 8 raw bytes, read only for the MAC variant.
 * \param[in] keyB 8 raw bytes, read only for the MAC variant.
 * \return result code 0..4, or 5 the card's MAC bytes disagree. */
ORVEL_API int OrvelWrBin(int port, unsigned char cla, unsigned char p1,
                         unsigned char p2, unsigned char len,
                         const unsigned char *data, const unsigned char *keyA,
                         const unsigned char *keyB);

/** Single-exchange UPDATE BINARY of len bytes, no MAC, no follow-up. The
 * card is powered off on results 1 and 2 (so a refused length still sends
 * the power-down).
 * \param port port number 0..200, opened with COM_Open.
 * \param cla CLA byte.
 * \param p1 P1 byte.
 * \param p2 P2 byte.
 * \param len data bytes, 0..118; otherwise the command block is not sent and
 *        the result is 1.
 * \param[in] data len bytes.
 * \return result code 0..2. */
ORVEL_API int OrvelUpdBinPurse(int port, unsigned char cla, unsigned char p1,
                               unsigned char p2, int len,
                               const unsigned char *data);

/** Single-exchange WRITE BINARY of len bytes, no MAC, no follow-up. The card
 * is powered off on results 1 and 2 (so a refused length still sends the
 * power-down).
 * \param port port number 0..200, opened with COM_Open.
 * \param cla CLA byte.
 * \param p1 P1 byte.
 * \param p2 P2 byte.
 * \param len data bytes, 0..118; otherwise the command block is not sent and
 *        the result is 1.
 * \param[in] data len bytes.
 * \return result code 0..2. */
ORVEL_API int OrvelWrBinPurse(int port, unsigned char cla, unsigned char p1,
                              unsigned char p2, unsigned char len,
                              const unsigned char *data);

/** Single-exchange UPDATE BINARY of exactly 16 bytes (P3 0x10). The card is
 * powered off on results 1 and 2.
 * \param port port number 0..200, opened with COM_Open.
 * \param cla CLA byte.
 * \param p1 P1 byte.
 * \param p2 P2 byte.
 * \param[in] data 16 bytes.
 * \return result code 0..2. */
ORVEL_API int OrvelWriteEFKey(int port, unsigned char cla, unsigned char p1,
                              unsigned char p2, const unsigned char *data);

/* ---- File creation ---------------------------------------------------- */

/** CREATE FILE (INS 0xE0) with its fixed 12-byte data layout (word1, byte1,
 * byte2, size, word3, word4, word5; words high byte first), up to 16 extra
 * bytes and three MAC bytes; then GET RESPONSE and the response MAC check.
 * Never powers off.
 * \param port port number 0..200, opened with COM_Open.
 * \param cla CLA byte.
 * \param p1 P1 byte; 0x01 sends min(size, 16) bytes of extra.
 * \param p3 P3 byte.
 * \param word1 data bytes 0..1.
 * \param byte1 data byte 2.
 * \param byte2 data byte 3.
 * \param size data bytes 4..5, sent in full even when fewer extra bytes go.
 * \param word3 data bytes 6..7.
 * \param word4 data bytes 8..9.
 * \param word5 data bytes 10..11.
 * \param[in] extra up to 16 bytes, read only when p1 is 0x01.
 * \param[in] keyA 8 raw bytes, the MAC key's first half.
 * \param[in] keyB 8 raw bytes, the MAC key's second half.
 * \return result code 0..4, or 5 the card's MAC bytes disagree. */
ORVEL_API int OrvelCreate(int port, unsigned char cla, unsigned char p1,
                          unsigned char p3, unsigned short word1,
                          unsigned char byte1, unsigned char byte2,
                          unsigned short size, unsigned short word3,
                          unsigned short word4, unsigned short word5,
                          const unsigned char *extra, const unsigned char *keyA,
                          const unsigned char *keyB);

/* ---- Purse operations ------------------------------------------------- */

/** INS 0x30 with 0x00, dataByte and data[0..7]; P2 is p2 & 0x0F. The card is
 * left powered on failure.
 * \param port port number 0..200, opened with COM_Open.
 * \param cla CLA byte.
 * \param p1 P1 byte.
 * \param p2 P2 byte; its low four bits, the key number, are sent.
 * \param dataByte the byte after 0x00 in the data field.
 * \param[in] data 8 bytes.
 * \param[out] head room for 5 bytes: 4 bytes and a 0x00.
 * \param[out] tail room for 4 bytes: 3 bytes and a 0x00.
 * \return result code 0..4. */
ORVEL_API int OrvelSelPK(int port, unsigned char cla, unsigned char p1,
                         unsigned char p2, unsigned char dataByte,
                         const unsigned char *data, unsigned char *head,
                         unsigned char *tail);

/** INS 0x32 with data[0..3]; P2 is p2 & 0x0F. Powered off on 1 and 2.
 * \param port port number 0..200, opened with COM_Open.
 * \param cla CLA byte.
 * \param p2 P2 byte; its low four bits, the key number, are sent.
 * \param[in] data 4 bytes.
 * \param[out] balance room for 4 bytes: the 3 balance bytes and a 0x00.
 * \param[out] tail room for 3 bytes: 2 bytes and a 0x00.
 * \return result code 0..4. */
ORVEL_API int OrvelRdBal(int port, unsigned char cla, unsigned char p2,
                         const unsigned char *data, unsigned char *balance,
                         unsigned char *tail);

/** INS 0x36 with 0x00, amount[0..2] and data[0..7], one exchange. Powered
 * off on 1 and 2.
 * \param port port number 0..200, opened with COM_Open.
 * \param cla CLA byte.
 * \param p1 P1 byte.
 * \param[in] amount 3 bytes, most significant first.
 * \param[in] data 8 bytes.
 * \return result code 0..2. */
ORVEL_API int OrvelCredit(int port, unsigned char cla, unsigned char p1,
                          const unsigned char *amount,
                          const unsigned char *data);

/** INS 0x34 with the 24-bit amount (most significant byte first) and
 * data[0..3]. Powered off on 1 and 2.
 * \param port port number 0..200, opened with COM_Open.
 * \param cla CLA byte.
 * \param[in] data 4 bytes.
 * \param amount 0..0xFFFFFF.
 * \param[out] out room for 3 bytes: 2 bytes and a 0x00.
 * \return result code 0..4, or 5 amount outside 0..0xFFFFFF (nothing sent,
 *         card power unchanged). */
ORVEL_API int OrvelDebit(int port, unsigned char cla, const unsigned char *data,
                         int amount, unsigned char *out);

/** Selects fileId, then writes the 20-byte purse-value record with P1
 * shortId + 0x80.
 * \param port port number 0..200, opened with COM_Open.
 * \param mark the record's byte 3, after value A.
 * \param fileId the purse-value file (low 16 bits).
 * \param shortId its short file identifier.
 * \param[in] valueA 3 bytes, record bytes 0..2.
 * \param[in] valueB 3 bytes, record bytes 4..6 (byte 7 is 0x00).
 * \param[in] valueC 3 bytes, record bytes 8..10, and byte 11 the complement
 *        of their XOR.
 * \param[in] valueD 3 bytes, record bytes 12..14, and byte 15 the complement
 *        of their XOR (bytes 16..19 are 0x00).
 * \retval 0 written.
 * \retval 1 selection failed (card left powered).
 * \retval 2 write failed (card powered off). */
ORVEL_API int OrvelUpdatePurseValue(
    int port, unsigned char mark, unsigned short fileId, unsigned char shortId,
    const unsigned char *valueA, const unsigned char *valueB,
    const unsigned char *valueC, const unsigned char *valueD);

/* ---- Key-file selection and authentication ---------------------------- */

/** Key-file selection: CLA 0x80 INS 0x28 P1 P2 with the 8-byte challenge,
 * then GET RESPONSE with CLA 0x80 and Le 12 whatever the first reply said.
 * Never powers off.
 * \param port port number 0..200, opened with COM_Open.
 * \param p1 P1 byte.
 * \param p2 P2 byte.
 * \param[in] challenge 8 bytes.
 * \param[out] cryptogram room for 4 bytes, no terminator; written only on 0.
 * \param[out] cardRandom room for 8 bytes, no terminator; written only on 0.
 * \return result code 0..4. */
ORVEL_API int OrvelSelFK(int port, unsigned char p1, unsigned char p2,
                         const unsigned char *challenge,
                         unsigned char *cryptogram, unsigned char *cardRandom);

/** Authenticates the card's current key file under the two-key key
 * keyA/keyB. The caller powers the card and selects the file first.
 * The 8-byte challenge is drawn afresh for every call from the operating
 * system's secure random generator (getrandom on Linux, BCryptGenRandom on
 * Windows), byte 0 first, and sent with OrvelSelFK P1 0x00 P2 0x01. If the
 * generator fails, nothing is sent and the result is 1: no predictable
 * challenge is ever used.
 * derivedKey1 = 3DES-EDE(cardRandom, keyA, keyB), derivedKey2 =
 * 3DES-EDE(cardRandom, keyB, keyA); the cryptogram must equal bytes 4..7 of
 * 3DES-EDE(challenge, derivedKey1, derivedKey2). Outputs are untouched on 1
 * and 2; the card is never powered up or off.
 * \param port port number 0..200, opened with COM_Open.
 * \param[in] keyA 8 raw bytes.
 * \param[in] keyB 8 raw bytes.
 * \param[out] derivedKey1 room for 9 bytes: 8 bytes and a 0x00.
 * \param[out] derivedKey2 room for 9 bytes: 8 bytes and a 0x00.
 * \retval 0 authenticated: both derived keys written.
 * \retval 1 the generator failed or OrvelSelFK returned nonzero.
 * \retval 2 cryptogram mismatch (wrong key or a reply that is not the
 *         card's). */
ORVEL_API int OrvelAuth(int port, const unsigned char *keyA,
                        const unsigned char *keyB, unsigned char *derivedKey1,
                        unsigned char *derivedKey2);

/** Powers up (one retry), selects 0x3F01 (OrvelSelFil P1 0x00 P2 0x00 P3
 * 0x02) and runs OrvelAuth.
 * \param port port number 0..200, opened with COM_Open.
 * \param[in] keyA 8 raw bytes.
 * \param[in] keyB 8 raw bytes.
 * \param[out] derivedKey1 room for 9 bytes, as for OrvelAuth.
 * \param[out] derivedKey2 room for 9 bytes, as for OrvelAuth.
 * \retval 0 authenticated: card left powered with 0x3F01 selected, derived
 *         keys written as by OrvelAuth.
 * \retval 1 power-up failed (not powered off).
 * \retval 2 selection failed (powered off).
 * \retval 3 authentication failed (powered off). */
ORVEL_API int OrvelInfoFile(int port, const unsigned char *keyA,
                            const unsigned char *keyB,
                            unsigned char *derivedKey1,
                            unsigned char *derivedKey2);

/** VERIFY (CLA cla, INS 0x20, P1 0x00, P2 p2) of an 8-byte code, one
 * exchange. Powered off on 1 and 2.
 * \param port port number 0..200, opened with COM_Open.
 * \param cla CLA byte.
 * \param p2 P2 byte.
 * \param[in] code 8 bytes.
 * \retval 0 the reader accepted the reply, whatever SW1 SW2 the card gave.
 * \retval 1 send failed.
 * \retval 2 reply missing or refused. */
ORVEL_API int OrvelVerify(int port, unsigned char cla, unsigned char p2,
                          const unsigned char *code);

/** Powers up (one retry), reads 8 bytes at offset 0 of the current file,
 * presents their DES encryption under key with VERIFY, reads record 1 with
 * P2 0x02 (READ RECORD P1 0x01 P2 0x02 Le 8) and powers off (retried once;
 * its result does not count). The card is powered off after every result
 * but the failed power-up.
 * \param port port number 0..200, opened with COM_Open.
 * \param[in] key 8 raw bytes, the DES key of the code.
 * \param[out] out room for 8 bytes, no terminator; out[0..3] are cleared
 *        once the card is powered.
 * \retval 0 read.
 * \retval 1 power-up failed (not powered off, out untouched) or the read of
 *         the 8 bytes failed.
 * \retval 2 VERIFY failed.
 * \retval 3 the record read failed. */
ORVEL_API int OrvelBCardRead(int port, const unsigned char *key,
                             unsigned char *out);

/* ---- System key derivation and key change ----------------------------- */

/** Powers up (one retry), reads the serial number (OrvelGetInfo CLA 0x80 P1
 * 0x02 P2 0xA1) and derives the system key, its DES encryption under
 * masterKey. Powers off at the end, also on failure. Outputs are untouched
 * on 1 and 2.
 * \param port port number 0..200, opened with COM_Open.
 * \param[in] masterKey 8 raw bytes.
 * \param[out] sysKey1 room for 9 bytes: the system key and a 0x00.
 * \param[out] sysKey2 room for 9 bytes: the same bytes as sysKey1.
 * \param[out] serial room for 9 bytes: the serial number and a 0x00.
 * \retval 0 done.
 * \retval 1 power-up failed.
 * \retval 2 serial-number read failed. */
ORVEL_API int OrvelMakeSysKey(int port, const unsigned char *masterKey,
                              unsigned char *sysKey1, unsigned char *sysKey2,
                              unsigned char *serial);

/** Changes the card's key to the system key of masterKey: powers up (one
 * retry), reads the serial number, authenticates with OrvelAuth under
 * keyA/keyB on the file current after power-up, then writes two 16-byte key
 * records (00 00 00, check byte, system key, P1, P2, 16-bit sum of bytes
 * 0..13 high byte first), each 8-byte half enciphered separately with
 * Triple_DES_Decryption under derivedKey1/derivedKey2, with OrvelWriteEFKey
 * CLA 0x04: first to P1 0x81 P2 0x00, then to P1 0x00 P2 0x03. Powers off.
 * \param port port number 0..200, opened with COM_Open.
 * \param[in] keyA 8 raw bytes, the present key's first half.
 * \param[in] keyB 8 raw bytes, the present key's second half.
 * \param[in] masterKey 8 raw bytes.
 * \retval 0 both records written (powered off).
 * \retval 1 power-up failed (not powered off).
 * \retval 2 serial-number read failed (powered off) or authentication failed
 *         (left powered).
 * \retval 3 first write failed (powered off by the write).
 * \retval 4 second write failed after the first was accepted (powered off by
 *         the write). */
ORVEL_API int OrvelChangeKey(int port, const unsigned char *keyA,
                             const unsigned char *keyB,
                             const unsigned char *masterKey);

#ifdef __cplusplus
}
#endif

#endif /* ORVEL_H */
