/**
 * \file ciphon.h
 * \brief Ciphon, single-block DES on hex text (the stand-in for the outside
 * DES library that the card library calls).
 *
 * Blocks and keys are 8 bytes written as 16 hex characters, in either case.
 * Only the first 16 characters of input and key are read, and none past a
 * NUL: a shorter text reads as if padded with '0'. Key parity bits are
 * ignored, so any 8-byte value is a key.
 * output receives 16 uppercase hex characters and a NUL (17 bytes of room).
 * Both return 0, or -1 when a pointer is null (nothing is written then).
 * No state is kept: any number of threads may call them at once.
 *
 * Calling convention: the platform's default C convention.
 */
#ifndef CIPHON_H
#define CIPHON_H

#if defined(_WIN32)
#define CIPHON_API
#else
#define CIPHON_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** DES encryption of one block.
 * \param[in] input the block as 16 hex characters.
 * \param[out] output room for 17 bytes: 16 uppercase hex characters and a NUL.
 * \param[in] key the key as 16 hex characters.
 * \return 0, or -1 when a pointer is null. */
CIPHON_API int DESencrypt(const char *input, char *output, const char *key);

/** DES decryption of one block.
 * \param[in] input the block as 16 hex characters.
 * \param[out] output room for 17 bytes: 16 uppercase hex characters and a NUL.
 * \param[in] key the key as 16 hex characters.
 * \return 0, or -1 when a pointer is null. */
CIPHON_API int DESdecrypt(const char *input, char *output, const char *key);

#ifdef __cplusplus
}
#endif

#endif /* CIPHON_H */
