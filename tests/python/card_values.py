"""What the simulated card holds by default (sim/README.md)."""

SERIAL = bytes.fromhex("1032547698BADCFE")
KEY_A = bytes(range(0x01, 0x09))
KEY_B = bytes(range(0x11, 0x19))
MAC_A = bytes(range(0x21, 0x29))
MAC_B = bytes(range(0x31, 0x39))
CODE_KEY = bytes(range(0x41, 0x49))
CODE = bytes.fromhex("64710030FF547928")  # DES(code key, C0 DE 00 01 02 03 04 05)
CARD_DATA = bytes.fromhex("C0DE") + bytes(range(0, 14))  # file 0003, current after reset
BALANCE = 1000
FILE_APPLICATION = 0x3F01
FILE_RECORDS = 0x0002
FILE_CARD_DATA = 0x0003
FILE_FREE = 0x0004  # 64 bytes for plain and MAC-protected writes
FILE_PURSE_VALUE = 0x0005
SW_OK = bytes.fromhex("9000")
