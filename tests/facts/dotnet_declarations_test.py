"""The C# declarations check rejects each kind of drift: every case edits a
copy of the real binding (or header) in one place, and the check must name
that place. Runs with python3 alone: python3 -m unittest dotnet_declarations_test"""

from __future__ import annotations

import unittest
from pathlib import Path

from dotnet_declarations import check

ROOT = Path(__file__).resolve().parents[2]
HEADERS = {name: (ROOT / folder / "include" / name).read_text()
           for folder, name in (("serial", "tarvex.h"), ("card", "orvel.h"), ("ciphon", "ciphon.h"))}
BINDING = (ROOT / "bindings" / "dotnet" / "NativeMethods.cs").read_text()

# (name, file edited: "cs" or a header, text replaced, replacement, what the report must say)
DRIFTS = [
    ("renamed", "cs", "extern int OrvelSelFil(", "extern int OrvelSelectFile(",
     "OrvelSelFil: exported by Orvel but not declared in C#"),
    ("argument_dropped", "cs", "OrvelSwrPrt(int port, byte p1, byte p2)", "OrvelSwrPrt(int port, byte p1)",
     "OrvelSwrPrt: 2 arguments in C#, 3 in C"),
    ("char_as_two_byte_char", "cs", "COM_Initialize(int port, int baud, int dataBits, byte parity",
     "COM_Initialize(int port, int baud, int dataBits, char parity", "COM_Initialize argument 4: char in C#, char in C"),
    ("uint32_as_int", "cs", "COM_Read(int port, [Out] byte[] buf, uint count)",
     "COM_Read(int port, [Out] byte[] buf, int count)", "COM_Read argument 3: int in C#, uint32_t in C"),
    ("wrong_result", "cs", "extern uint Get_RxBufferSize(", "extern int Get_RxBufferSize(",
     "Get_RxBufferSize: returns int in C#, uint32_t in C"),
    ("bool_result_four_bytes", "cs",
     "[return: MarshalAs(UnmanagedType.U1)]\n        public static extern bool IsOpened(",
     "public static extern bool IsOpened(", "IsOpened: the bool result is not marshalled as one byte"),
    ("buffer_by_ref", "cs", "OrvelRcvFrame(int port, [Out] byte[] reply)", "OrvelRcvFrame(int port, ref byte reply)",
     "OrvelRcvFrame argument 2: 'ref' passes a pointer"),
    ("out_on_read_only_buffer", "cs", "COM_Write(int port, byte[] buf, uint count)",
     "COM_Write(int port, [Out] byte[] buf, uint count)", "COM_Write argument 2: [Out] on a buffer the C function"),
    ("wrong_class", "cs", "public static extern int DESencrypt(", "public static extern int DESencryptX(",
     "DESencrypt: exported by Ciphon but not declared in C#"),
    ("not_cdecl", "cs", "[DllImport(Lib, CallingConvention = Cdecl)]\n        public static extern int COM_Open(",
     "[DllImport(Lib)]\n        public static extern int COM_Open(", "COM_Open: not imported as cdecl"),
    ("header_gains_argument", "orvel.h", "int OrvelSwrPrt(int port, unsigned char p1, unsigned char p2",
     "int OrvelSwrPrt(int port, unsigned char p1, unsigned char p2, int extra",
     "OrvelSwrPrt: 3 arguments in C#, 4 in C"),
    ("header_new_function", "ciphon.h", "CIPHON_API int DESdecrypt(",
     "CIPHON_API int DESreset(void);\nCIPHON_API int DESdecrypt(", "DESreset: exported by Ciphon but not declared"),
]


class DeclarationsCheck(unittest.TestCase):
    def test_the_real_binding_matches(self) -> None:
        self.assertEqual(check(HEADERS, BINDING), [])

    def test_each_drift_is_reported(self) -> None:
        for name, target, old, new, expected in DRIFTS:
            with self.subTest(name):
                headers, binding = dict(HEADERS), BINDING
                source = binding if target == "cs" else headers[target]
                self.assertEqual(source.count(old), 1, f"{name}: the text to edit is not found once")
                if target == "cs":
                    binding = binding.replace(old, new)
                else:
                    headers[target] = source.replace(old, new)
                problems = check(headers, binding)
                self.assertTrue(any(expected in p for p in problems), f"{name}: {problems}")

    def test_a_class_moved_to_another_library_is_reported(self) -> None:
        binding = BINDING.replace('const string Lib = "Ciphon";', 'const string Lib = "Orvel";')
        self.assertIn("DESencrypt: in CiphonApi (Lib 'Orvel'), but Ciphon exports it", check(HEADERS, binding))


if __name__ == "__main__":
    unittest.main()
