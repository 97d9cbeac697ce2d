// P/Invoke declarations of every function the three libraries export, as
// their C headers declare them (tarvex.h, orvel.h, ciphon.h).
//
// Marshalling: every function is cdecl. The bool results are C's one-byte
// bool, so each carries [return: MarshalAs(UnmanagedType.U1)] (the default
// would read a 4-byte BOOL, and a failed check as true). Pointers are
// caller-owned byte[] buffers of the sizes the headers name; hex text goes
// in and out as NUL-terminated ASCII bytes, never as a string the runtime
// converts. char parameters are one byte (C#'s char is two).
//
// The classes are TarvexApi, OrvelApi and CiphonApi. The library names carry no extension: "Tarvex" is Tarvex.dll on Windows
// and libTarvex.so on Linux (Mono and .NET try both forms).
using System;
using System.Runtime.InteropServices;

namespace Orvel.Native
{
    public static class TarvexApi
    {
        const string Lib = "Tarvex";
        const CallingConvention Cdecl = CallingConvention.Cdecl;

        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void COM_Initialize(int port, int baud, int dataBits, byte parity, byte stopBits, int readTimeoutMs);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int COM_Setting(int port, int baud, int dataBits, byte parity, byte stopBits, int readTimeoutMs);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void DCB_Clear(int port);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void DebugSetting(int port, int value);
        [DllImport(Lib, CallingConvention = Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool Get_DebugFlag(int port);
        [DllImport(Lib, CallingConvention = Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool IsOpened(int port);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern IntPtr GetCommHandle(int port);

        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int COM_Open(int port);
        [DllImport(Lib, CallingConvention = Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool COM_Close(int port);
        // buf: room for count bytes.
        [DllImport(Lib, CallingConvention = Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool COM_Read(int port, [Out] byte[] buf, uint count);
        [DllImport(Lib, CallingConvention = Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool COM_Write(int port, byte[] buf, uint count);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int COM_RxBuffer_Clear(int port);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int COM_TxBuffer_Clear(int port);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern uint Get_RxBufferSize(int port);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern uint Get_TxBufferSize(int port);
        [DllImport(Lib, CallingConvention = Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool WaitRxEvent(int port);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int SetRxEvent(int port);
        // reply: room for 4 bytes.
        [DllImport(Lib, CallingConvention = Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool ACK_Check(int port, byte[] msg, [Out] byte[] reply, int count);

        // Framing helpers: the block has room for the check bytes after count.
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void Make_1Byte_BCC([In, Out] byte[] block, int count);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void Make_2Byte_BCC([In, Out] byte[] block, int count);
        [DllImport(Lib, CallingConvention = Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool Check_1Byte_BCC(byte[] block, int count);
        [DllImport(Lib, CallingConvention = Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool Check_2Byte_BCC(byte[] block, int count);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void Bcd_To_Ascii([Out] byte[] dst, byte[] src, int count);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void Ascii_To_HexStr([Out] byte[] dst, byte[] src, int count);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void Ascii_To_Bcd([Out] byte[] dst, byte[] src, int count);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void HexStr_To_Ascii([Out] byte[] dst, byte[] src, int count);

        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void make_crc_table();
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void make_crc32_table();
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void Make_CRC([In, Out] byte[] block, int count);
        [DllImport(Lib, CallingConvention = Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool Check_CRC(byte[] block, int count);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void Make_CRC32([In, Out] byte[] block, uint count);
        [DllImport(Lib, CallingConvention = Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool Check_CRC32(byte[] block, uint count);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void Make_CRC32Bin([In, Out] byte[] block, uint count);
        [DllImport(Lib, CallingConvention = Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool Check_CRC32Bin(byte[] block, uint count);

        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern uint Byte_To_LongLSBMSB(byte[] src);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern uint Byte_To_LongMSBLSB(byte[] src);
        // dst: room for 5 bytes (LSBMSB adds a 0x00), 4 (MSBLSB).
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void Long_To_ByteLSBMSB(uint value, [Out] byte[] dst);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void Long_To_ByteMSBLSB(uint value, [Out] byte[] dst);
    }

    public static class OrvelApi
    {
        const string Lib = "Orvel";
        const CallingConvention Cdecl = CallingConvention.Cdecl;

        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelSendFrame(int port, [In, Out] byte[] block, int len);
        // reply: room for 128 bytes.
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelRcvFrame(int port, [Out] byte[] reply);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int Gcr400PowerOn(int port);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int Gcr400PowerOff(int port);

        // output: room for Le + 1 bytes.
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelGetInfo(int port, byte cla, byte p1, byte p2, [Out] byte[] output);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelSelFil(int port, byte p1, byte p2, byte p3, ushort fileId);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelSetStatus(int port, byte p3, byte[] data);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelSwrPrt(int port, byte p1, byte p2);

        // Hex-text helpers: NUL-terminated ASCII in, room for the result and its NUL out.
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void Triple_DES_Encryption(byte[] input, [Out] byte[] output, byte[] key1, byte[] key2);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void MakeTemSysKey(byte[] input, byte[] key1, byte[] key2, [Out] byte[] output);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void Triple_DES_Decryption(byte[] input, [Out] byte[] output, byte[] key1, byte[] key2);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void MakeMac(byte[] input, [Out] byte[] output, byte[] key1, byte[] key2);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void ExOr(byte[] first, [Out] byte[] output, byte[] second);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void MakeLrc([In, Out] byte[] text, int count);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern void GetSum(byte[] input, [Out] byte[] output);

        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelRdBin(int port, byte cla, byte p1, byte p2, byte le, [Out] byte[] output);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelRdRec(int port, byte cla, byte p1, byte p2, byte le, [Out] byte[] output);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelUpdBin(int port, byte cla, byte p1, byte p2, int len, byte[] data, byte[] keyA, byte[] keyB);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelWrBin(int port, byte cla, byte p1, byte p2, byte len, byte[] data, byte[] keyA, byte[] keyB);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelUpdBinPurse(int port, byte cla, byte p1, byte p2, int len, byte[] data);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelWrBinPurse(int port, byte cla, byte p1, byte p2, byte len, byte[] data);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelWriteEFKey(int port, byte cla, byte p1, byte p2, byte[] data);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelCreate(int port, byte cla, byte p1, byte p3, ushort word1, byte byte1, byte byte2,
                                             ushort size, ushort word3, ushort word4, ushort word5, byte[] extra,
                                             byte[] keyA, byte[] keyB);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelSelPK(int port, byte cla, byte p1, byte p2, byte dataByte, byte[] data,
                                            [Out] byte[] head, [Out] byte[] tail);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelRdBal(int port, byte cla, byte p2, byte[] data, [Out] byte[] balance, [Out] byte[] tail);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelCredit(int port, byte cla, byte p1, byte[] amount, byte[] data);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelDebit(int port, byte cla, byte[] data, int amount, [Out] byte[] output);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelUpdatePurseValue(int port, byte mark, ushort fileId, byte shortId, byte[] valueA,
                                                       byte[] valueB, byte[] valueC, byte[] valueD);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelSelFK(int port, byte p1, byte p2, byte[] challenge, [Out] byte[] cryptogram,
                                            [Out] byte[] cardRandom);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelAuth(int port, byte[] keyA, byte[] keyB, [Out] byte[] derivedKey1, [Out] byte[] derivedKey2);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelInfoFile(int port, byte[] keyA, byte[] keyB, [Out] byte[] derivedKey1,
                                               [Out] byte[] derivedKey2);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelVerify(int port, byte cla, byte p2, byte[] code);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelBCardRead(int port, byte[] key, [Out] byte[] output);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelMakeSysKey(int port, byte[] masterKey, [Out] byte[] sysKey1, [Out] byte[] sysKey2,
                                                 [Out] byte[] serial);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int OrvelChangeKey(int port, byte[] keyA, byte[] keyB, byte[] masterKey);
    }

    public static class CiphonApi
    {
        const string Lib = "Ciphon";
        const CallingConvention Cdecl = CallingConvention.Cdecl;

        // input and key: 16 hex characters; output: room for 17 bytes.
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int DESencrypt(byte[] input, [Out] byte[] output, byte[] key);
        [DllImport(Lib, CallingConvention = Cdecl)]
        public static extern int DESdecrypt(byte[] input, [Out] byte[] output, byte[] key);
    }
}
