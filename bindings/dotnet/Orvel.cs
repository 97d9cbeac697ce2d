// A small idiomatic layer over NativeMethods.cs: a port as IDisposable, card
// commands that throw with the library's result code, hex text as strings.
// Every length limit of a C function is met here before the call: by
// chunking where the operation composes (hex text), otherwise by an
// ArgumentException.
using System;
using System.Runtime.InteropServices;
using System.Text;
using Orvel.Native;

namespace Orvel
{
    // A serial-library call that failed; Code is its result (COM_Open's 0, -1, -99).
    public class PortException : Exception
    {
        public int Code { get; }
        public PortException(string message, int code) : base(message) { Code = code; }
    }

    // A card command that did not return 0; Code is its result code (1 send
    // failed, 2 reply missing or refused, 3 and 4 the follow-up, 5+ the command's own).
    public class CardException : Exception
    {
        public int Code { get; }
        public string Command { get; }
        public CardException(string command, int code) : base(command + " returned " + code)
        {
            Command = command;
            Code = code;
        }
    }

    // An open COM port: 8 data bits, no parity, one stop bit. Closed by Dispose.
    // After Dispose every member throws ObjectDisposedException, except the
    // properties Number and IsOpen (false), which stay readable.
    public sealed class SerialPort : IDisposable
    {
        // The library holds a read's budget of 500*count + T ms to this many
        // ms; a longer read would not get 500 ms for each byte.
        static readonly long MaxReadBudgetMs =
            RuntimeInformation.IsOSPlatform(OSPlatform.Windows) ? int.MaxValue : uint.MaxValue - 1L;
        public static readonly int MaxRead = (int)(MaxReadBudgetMs / 500);

        public int Number { get; }
        bool open;
        bool disposed;

        public SerialPort(int number, int baud = 9600, int readTimeoutMs = 500)
        {
            Number = number;
            TarvexApi.COM_Initialize(number, baud, 8, (byte)'N', 1, readTimeoutMs);
            int code = TarvexApi.COM_Open(number);
            if (code != 1)
            {
                // 0 may leave the port open but unconfigured: release it.
                if (code == 0 && TarvexApi.IsOpened(number)) TarvexApi.COM_Close(number);
                throw new PortException("COM" + number + " did not open", code);
            }
            open = true;
        }

        // True until Dispose (or a close through the C functions).
        public bool IsOpen => !disposed && TarvexApi.IsOpened(Number);

        // Throws ObjectDisposedException once this port is disposed.
        public void ThrowIfDisposed()
        {
            if (disposed) throw new ObjectDisposedException("SerialPort", "COM" + Number + " was closed (disposed)");
        }

        public void Write(byte[] data)
        {
            if (data == null) throw new ArgumentNullException(nameof(data));
            ThrowIfDisposed();
            if (!TarvexApi.COM_Write(Number, data, (uint)data.Length))
            {
                ThrowIfDisposed();  // disposed from another thread during the write
                throw new PortException("COM" + Number + ": write failed", 0);
            }
        }

        // Reads count bytes, 0 to MaxRead; TimeoutException when fewer arrived in time.
        public byte[] Read(int count)
        {
            if (count < 0 || count > MaxRead)
                throw new ArgumentOutOfRangeException(nameof(count), count, "a read takes 0 to " + MaxRead + " bytes");
            ThrowIfDisposed();
            var buffer = new byte[count];
            if (!TarvexApi.COM_Read(Number, buffer, (uint)count))
            {
                ThrowIfDisposed();  // disposed from another thread during the read
                throw new TimeoutException("COM" + Number + ": fewer than " + count + " bytes arrived");
            }
            return buffer;
        }

        public uint BytesWaiting
        {
            get
            {
                ThrowIfDisposed();
                return TarvexApi.Get_RxBufferSize(Number);
            }
        }

        public void Dispose()
        {
            disposed = true;
            if (open) TarvexApi.COM_Close(Number);
            open = false;
        }
    }

    // The card in the reader on an open port. Its commands throw
    // ObjectDisposedException once that SerialPort is disposed, even when
    // another SerialPort has opened the same number since.
    public sealed class Card
    {
        readonly SerialPort port;
        public Card(SerialPort port) { this.port = port ?? throw new ArgumentNullException(nameof(port)); }

        int Port
        {
            get
            {
                port.ThrowIfDisposed();
                return port.Number;
            }
        }

        void Check(string command, int code)
        {
            if (code == 0) return;
            port.ThrowIfDisposed();  // disposed from another thread during the command
            throw new CardException(command, code);
        }

        public void PowerOn() => Check("Gcr400PowerOn", OrvelApi.Gcr400PowerOn(Port));
        public void PowerOff() => Check("Gcr400PowerOff", OrvelApi.Gcr400PowerOff(Port));

        // The 8-byte serial number (GET INFO, P1 02, P2 A1).
        public byte[] SerialNumber()
        {
            var output = new byte[8 + 1];
            Check("OrvelGetInfo", OrvelApi.OrvelGetInfo(Port, 0x80, 0x02, 0xA1, output));
            var serial = new byte[8];
            Array.Copy(output, serial, 8);
            return serial;
        }

        public void Verify(byte[] code)
        {
            if (code == null) throw new ArgumentNullException(nameof(code));
            if (code.Length != 8) throw new ArgumentException("a code is 8 bytes", nameof(code));
            Check("OrvelVerify", OrvelApi.OrvelVerify(Port, 0x80, 0x00, code));
        }
    }

    // The check functions, with their one-byte results. A CRC starts from
    // its initial register on each call, so a block is never split: one
    // beyond the function's count limit is refused.
    public static class Checks
    {
        public const int MaxCrc16Bytes = 65535;  // Make_CRC, Check_CRC
        const int RoomAfter = 4;                 // the CRC-32 bytes after the data

        static readonly object tablesLock = new object();
        static bool tablesFilled;

        // The library's CRC tables, filled once: until then every CRC is 0.
        static void FillTables()
        {
            lock (tablesLock)
            {
                if (tablesFilled) return;
                TarvexApi.make_crc_table();
                TarvexApi.make_crc32_table();
                tablesFilled = true;
            }
        }

        // data followed by its CRC-32 (most significant byte first).
        public static byte[] WithCrc32(byte[] data)
        {
            if (data == null) throw new ArgumentNullException(nameof(data));
            if (data.Length > int.MaxValue - RoomAfter)
                throw new ArgumentException("at most " + (int.MaxValue - RoomAfter) + " bytes", nameof(data));
            var block = new byte[data.Length + RoomAfter];
            Array.Copy(data, block, data.Length);
            FillTables();
            TarvexApi.Make_CRC32(block, (uint)data.Length);
            return block;
        }

        public static bool Crc32Holds(byte[] block)
        {
            if (block == null) throw new ArgumentNullException(nameof(block));
            FillTables();
            return block.Length >= RoomAfter && TarvexApi.Check_CRC32(block, (uint)(block.Length - RoomAfter));
        }

        // data (at most 65535 bytes) followed by its CRC-16 as Make_CRC writes it.
        public static byte[] WithCrc16(byte[] data)
        {
            if (data == null) throw new ArgumentNullException(nameof(data));
            if (data.Length > MaxCrc16Bytes)
                throw new ArgumentException("Make_CRC takes at most " + MaxCrc16Bytes + " bytes", nameof(data));
            var block = new byte[data.Length + 2];
            Array.Copy(data, block, data.Length);
            FillTables();
            TarvexApi.Make_CRC(block, data.Length);
            return block;
        }

        // True when the last two bytes of block are the CRC-16 of the others.
        public static bool Crc16Holds(byte[] block)
        {
            if (block == null) throw new ArgumentNullException(nameof(block));
            if (block.Length - 2 > MaxCrc16Bytes)
                throw new ArgumentException("Check_CRC takes at most " + MaxCrc16Bytes + " data bytes", nameof(block));
            FillTables();
            return block.Length >= 2 && TarvexApi.Check_CRC(block, block.Length - 2);
        }

        // hexText followed by the XOR of the bytes it spells, as two hex
        // characters (MakeLrc); an odd last digit takes no part.
        public static string WithLrc(string hexText)
        {
            byte[] text = Hex.Digits(hexText, nameof(hexText));
            if (text.Length > int.MaxValue - 3)
                throw new ArgumentException("MakeLrc's text is too long", nameof(hexText));
            var buffer = new byte[text.Length + 3];
            Array.Copy(text, buffer, text.Length);
            OrvelApi.MakeLrc(buffer, text.Length);
            return Encoding.ASCII.GetString(buffer, 0, text.Length + 2);
        }
    }

    public static class Hex
    {
        const int MaxEncodeBytes = 127;       // Ascii_To_HexStr
        const int MaxDecodeCharacters = 256;  // HexStr_To_Ascii (even, so chunks compose)

        // "0A1B" for {0x0A, 0x1B}, of any length, through the library's
        // Ascii_To_HexStr, 127 bytes at a time.
        public static string FromBytes(byte[] bytes)
        {
            if (bytes == null) throw new ArgumentNullException(nameof(bytes));
            var result = new StringBuilder(2 * bytes.Length);
            var chunk = new byte[MaxEncodeBytes];
            var text = new byte[2 * MaxEncodeBytes + 1];
            for (int at = 0; at < bytes.Length; at += MaxEncodeBytes)
            {
                int count = Math.Min(MaxEncodeBytes, bytes.Length - at);
                Array.Copy(bytes, at, chunk, 0, count);
                TarvexApi.Ascii_To_HexStr(text, chunk, count);
                result.Append(Encoding.ASCII.GetString(text, 0, 2 * count));
            }
            return result.ToString();
        }

        // {0x0A, 0x1B} for "0a1B", of any length, through the library's
        // HexStr_To_Ascii, 256 characters at a time. An odd last digit gives
        // the high nibble of a last byte whose low nibble is 0, as in the
        // library; a character that is not a hex digit is refused.
        public static byte[] ToBytes(string hex)
        {
            byte[] text = Digits(hex, nameof(hex));
            var result = new byte[text.Length / 2 + text.Length % 2];
            var chunk = new byte[MaxDecodeCharacters];
            var decoded = new byte[MaxDecodeCharacters / 2 + 1];
            for (int at = 0; at < text.Length; at += MaxDecodeCharacters)
            {
                int count = Math.Min(MaxDecodeCharacters, text.Length - at);
                Array.Copy(text, at, chunk, 0, count);
                TarvexApi.HexStr_To_Ascii(decoded, chunk, count);
                Array.Copy(decoded, 0, result, at / 2, count / 2 + count % 2);
            }
            return result;
        }

        // ASCII and a NUL, as the hex-text helpers take it.
        public static byte[] Text(string text)
        {
            if (text == null) throw new ArgumentNullException(nameof(text));
            foreach (char c in text)
                if (c == '\0' || c > 0x7F)
                    throw new ArgumentException("hex text holds ASCII characters other than NUL only", nameof(text));
            return Encoding.ASCII.GetBytes(text + "\0");
        }

        // The ASCII bytes of text made of hex digits only, uppercased: the
        // cipher and LRC helpers read only '0'-'9' and 'A'-'F' as digits.
        internal static byte[] Digits(string text, string name)
        {
            if (text == null) throw new ArgumentNullException(name);
            foreach (char c in text)
                if (!Uri.IsHexDigit(c)) throw new ArgumentException("not a hex digit: '" + c + "'", name);
            return Encoding.ASCII.GetBytes(text.ToUpperInvariant());
        }

        // Exactly `length` hex digits and a NUL: the C function reads that
        // many characters whatever the string holds.
        internal static byte[] Fixed(string text, int length, string name)
        {
            byte[] digits = Digits(text, name);
            if (digits.Length != length)
                throw new ArgumentException("must be " + length + " hex digits, not " + digits.Length, name);
            var result = new byte[length + 1];
            Array.Copy(digits, result, length);
            return result;
        }
    }

    public static class Des
    {
        const int BlockDigits = 16;

        // One DES block as 16 hex characters, through Ciphon; block and key
        // are 16 hex digits each.
        public static string Encrypt(string blockHex, string keyHex)
        {
            byte[] block = Hex.Fixed(blockHex, BlockDigits, nameof(blockHex));
            byte[] key = Hex.Fixed(keyHex, BlockDigits, nameof(keyHex));
            var output = new byte[BlockDigits + 1];
            CiphonApi.DESencrypt(block, output, key);
            return Encoding.ASCII.GetString(output, 0, BlockDigits);
        }

        public static string Decrypt(string blockHex, string keyHex)
        {
            byte[] block = Hex.Fixed(blockHex, BlockDigits, nameof(blockHex));
            byte[] key = Hex.Fixed(keyHex, BlockDigits, nameof(keyHex));
            var output = new byte[BlockDigits + 1];
            CiphonApi.DESdecrypt(block, output, key);
            return Encoding.ASCII.GetString(output, 0, BlockDigits);
        }
    }
}
