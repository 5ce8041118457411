// Encryption of the passwords that the user configuration stores encrypted:
// RSA (PKCS #1 v1.5, 1024-bit key built into the daemon) and Base64 text
// without line breaks. Exported with C linkage for other programs.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Decrypts the Base64 cipher text `input` into `output` (at most size - 1
// characters, terminated). Text that does not look like cipher text (length
// not a multiple of 4, shorter than 128, or outside the Base64 alphabet) is
// copied through unchanged and the result is `size`. Otherwise the result is
// the number of plain-text bytes, or -1 when decryption fails (the output is
// then empty). A null input or a size of 128 or less gives -1.
__attribute__((visibility("default"))) int kvrsslDecrypt(const char* input, char* output, unsigned size);

// Encrypts `length` bytes (at most 117) with the built-in public key and
// writes the Base64 text (172 characters, terminated) to `output`, which
// must be larger than 176 bytes. Returns the text's length or -1.
__attribute__((visibility("default"))) int kvrsslEncrypt(const unsigned char* input, char* output,
                                                         unsigned length, int size);

// Buffer allowance for the Base64 text of n bytes: 4 characters per 3 bytes
// (rounded up) plus 2 for every full 72 characters. -1 for a negative n or
// when the allowance does not fit an int.
__attribute__((visibility("default"))) int kvrsslEncodeBaseLength(int n);

// Scrambles a private-key text into the form in which the daemon keeps its
// key (Base64, no line breaks, terminated). `size` must exceed the allowance
// for the key's length. Returns the key text's length, or -1.
__attribute__((visibility("default"))) int kvrsslEncryptRSAKey(const char* key, char* output, int size);

#ifdef __cplusplus
}
#endif
