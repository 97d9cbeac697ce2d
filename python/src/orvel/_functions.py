"""Every exported C function of Tarvex, Orvel and Ciphon, declared once.

Each row gives the library, the function's name, its result type and its
argument types exactly as the public headers (tarvex.h, orvel.h, ciphon.h)
declare them. The loader applies the rows to the loaded libraries; nothing
else in the package sets argtypes or restype.
"""

from __future__ import annotations

from ctypes import POINTER, c_bool, c_char, c_char_p, c_int, c_ubyte, c_uint32, c_ushort, c_void_p
from typing import Any, NamedTuple

TARVEX = "Tarvex"
ORVEL = "Orvel"
CIPHON = "Ciphon"

_byte = c_ubyte  # unsigned char: only the low 8 bits count
_word = c_ushort  # unsigned short
_bytes = POINTER(c_ubyte)  # unsigned char *, read or written as each header says
_text_out = POINTER(c_char)  # char * the function writes
_text = c_char_p  # const char *, NUL-terminated or of a fixed length


class Signature(NamedTuple):
    library: str
    name: str
    restype: Any
    argtypes: tuple[Any, ...]


def _sig(library: str, name: str, restype: Any, *argtypes: Any) -> Signature:
    return Signature(library, name, restype, argtypes)


SIGNATURES: tuple[Signature, ...] = (
    # ---- Tarvex: port settings
    _sig(TARVEX, "COM_Initialize", None, c_int, c_int, c_int, c_char, c_char, c_int),
    _sig(TARVEX, "COM_Setting", c_int, c_int, c_int, c_int, c_char, c_char, c_int),
    _sig(TARVEX, "DCB_Clear", None, c_int),
    _sig(TARVEX, "DebugSetting", None, c_int, c_int),
    _sig(TARVEX, "Get_DebugFlag", c_bool, c_int),
    _sig(TARVEX, "IsOpened", c_bool, c_int),
    _sig(TARVEX, "GetCommHandle", c_void_p, c_int),
    # ---- Tarvex: open, close, transfer, queues and events
    _sig(TARVEX, "COM_Open", c_int, c_int),
    _sig(TARVEX, "COM_Close", c_bool, c_int),
    _sig(TARVEX, "COM_Read", c_bool, c_int, _bytes, c_uint32),
    _sig(TARVEX, "COM_Write", c_bool, c_int, _bytes, c_uint32),
    _sig(TARVEX, "COM_RxBuffer_Clear", c_int, c_int),
    _sig(TARVEX, "COM_TxBuffer_Clear", c_int, c_int),
    _sig(TARVEX, "Get_RxBufferSize", c_uint32, c_int),
    _sig(TARVEX, "Get_TxBufferSize", c_uint32, c_int),
    _sig(TARVEX, "WaitRxEvent", c_bool, c_int),
    _sig(TARVEX, "SetRxEvent", c_int, c_int),
    _sig(TARVEX, "ACK_Check", c_bool, c_int, _bytes, _bytes, c_int),
    # ---- Tarvex: block check characters, hex text and BCD
    _sig(TARVEX, "Make_1Byte_BCC", None, _bytes, c_int),
    _sig(TARVEX, "Make_2Byte_BCC", None, _bytes, c_int),
    _sig(TARVEX, "Check_1Byte_BCC", c_bool, _bytes, c_int),
    _sig(TARVEX, "Check_2Byte_BCC", c_bool, _bytes, c_int),
    _sig(TARVEX, "Bcd_To_Ascii", None, _text_out, _bytes, c_int),
    _sig(TARVEX, "Ascii_To_HexStr", None, _text_out, _bytes, c_int),
    _sig(TARVEX, "Ascii_To_Bcd", None, _bytes, _text, c_int),
    _sig(TARVEX, "HexStr_To_Ascii", None, _bytes, _text, c_int),
    # ---- Tarvex: CRCs and byte order
    _sig(TARVEX, "make_crc_table", None),
    _sig(TARVEX, "make_crc32_table", None),
    _sig(TARVEX, "Make_CRC", None, _bytes, c_int),
    _sig(TARVEX, "Check_CRC", c_bool, _bytes, c_int),
    _sig(TARVEX, "Make_CRC32", None, _bytes, c_uint32),
    _sig(TARVEX, "Check_CRC32", c_bool, _bytes, c_uint32),
    _sig(TARVEX, "Make_CRC32Bin", None, _bytes, c_uint32),
    _sig(TARVEX, "Check_CRC32Bin", c_bool, _bytes, c_uint32),
    _sig(TARVEX, "Byte_To_LongLSBMSB", c_uint32, _bytes),
    _sig(TARVEX, "Byte_To_LongMSBLSB", c_uint32, _bytes),
    _sig(TARVEX, "Long_To_ByteLSBMSB", None, c_uint32, _bytes),
    _sig(TARVEX, "Long_To_ByteMSBLSB", None, c_uint32, _bytes),
    # ---- Orvel: reader link and card power
    _sig(ORVEL, "OrvelSendFrame", c_int, c_int, _bytes, c_int),
    _sig(ORVEL, "OrvelRcvFrame", c_int, c_int, _bytes),
    _sig(ORVEL, "Gcr400PowerOn", c_int, c_int),
    _sig(ORVEL, "Gcr400PowerOff", c_int, c_int),
    # ---- Orvel: card information and file selection
    _sig(ORVEL, "OrvelGetInfo", c_int, c_int, _byte, _byte, _byte, _bytes),
    _sig(ORVEL, "OrvelSelFil", c_int, c_int, _byte, _byte, _byte, _word),
    _sig(ORVEL, "OrvelSetStatus", c_int, c_int, _byte, _bytes),
    _sig(ORVEL, "OrvelSwrPrt", c_int, c_int, _byte, _byte),
    # ---- Orvel: triple DES, MAC and check-digit helpers (hex text)
    _sig(ORVEL, "Triple_DES_Encryption", None, _text, _text_out, _text, _text),
    _sig(ORVEL, "MakeTemSysKey", None, _text, _text, _text, _text_out),
    _sig(ORVEL, "Triple_DES_Decryption", None, _text, _text_out, _text, _text),
    _sig(ORVEL, "MakeMac", None, _text, _text_out, _bytes, _bytes),
    _sig(ORVEL, "ExOr", None, _text, _text_out, _text),
    _sig(ORVEL, "MakeLrc", None, _text_out, c_int),
    _sig(ORVEL, "GetSum", None, _text, _text_out),
    # ---- Orvel: binary and record access
    _sig(ORVEL, "OrvelRdBin", c_int, c_int, _byte, _byte, _byte, _byte, _bytes),
    _sig(ORVEL, "OrvelRdRec", c_int, c_int, _byte, _byte, _byte, _byte, _bytes),
    _sig(ORVEL, "OrvelUpdBin", c_int, c_int, _byte, _byte, _byte, c_int, _bytes, _bytes, _bytes),
    _sig(ORVEL, "OrvelWrBin", c_int, c_int, _byte, _byte, _byte, _byte, _bytes, _bytes, _bytes),
    _sig(ORVEL, "OrvelUpdBinPurse", c_int, c_int, _byte, _byte, _byte, c_int, _bytes),
    _sig(ORVEL, "OrvelWrBinPurse", c_int, c_int, _byte, _byte, _byte, _byte, _bytes),
    _sig(ORVEL, "OrvelWriteEFKey", c_int, c_int, _byte, _byte, _byte, _bytes),
    # ---- Orvel: file creation
    _sig(ORVEL, "OrvelCreate", c_int, c_int, _byte, _byte, _byte, _word, _byte, _byte, _word, _word, _word,
         _word, _bytes, _bytes, _bytes),
    # ---- Orvel: purse operations
    _sig(ORVEL, "OrvelSelPK", c_int, c_int, _byte, _byte, _byte, _byte, _bytes, _bytes, _bytes),
    _sig(ORVEL, "OrvelRdBal", c_int, c_int, _byte, _byte, _bytes, _bytes, _bytes),
    _sig(ORVEL, "OrvelCredit", c_int, c_int, _byte, _byte, _bytes, _bytes),
    _sig(ORVEL, "OrvelDebit", c_int, c_int, _byte, _bytes, c_int, _bytes),
    _sig(ORVEL, "OrvelUpdatePurseValue", c_int, c_int, _byte, _word, _byte, _bytes, _bytes, _bytes, _bytes),
    # ---- Orvel: key-file selection and authentication
    _sig(ORVEL, "OrvelSelFK", c_int, c_int, _byte, _byte, _bytes, _bytes, _bytes),
    _sig(ORVEL, "OrvelAuth", c_int, c_int, _bytes, _bytes, _bytes, _bytes),
    _sig(ORVEL, "OrvelInfoFile", c_int, c_int, _bytes, _bytes, _bytes, _bytes),
    _sig(ORVEL, "OrvelVerify", c_int, c_int, _byte, _byte, _bytes),
    _sig(ORVEL, "OrvelBCardRead", c_int, c_int, _bytes, _bytes),
    # ---- Orvel: system key derivation and key change
    _sig(ORVEL, "OrvelMakeSysKey", c_int, c_int, _bytes, _bytes, _bytes, _bytes),
    _sig(ORVEL, "OrvelChangeKey", c_int, c_int, _bytes, _bytes, _bytes),
    # ---- Ciphon: single-block DES on hex text
    _sig(CIPHON, "DESencrypt", c_int, _text, _text_out, _text),
    _sig(CIPHON, "DESdecrypt", c_int, _text, _text_out, _text),
)
