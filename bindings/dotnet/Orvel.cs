// A small idiomatic layer over NativeMethods.cs: a port as IDisposable, card
// commands that throw with the library's result code, hex text as strings.
using System;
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
    public sealed class SerialPort : IDisposable
    {
        public int Number { get; }
        bool open;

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

        public bool IsOpen => TarvexApi.IsOpened(Number);

        public void Write(byte[] data)
        {
            if (!TarvexApi.COM_Write(Number, data, (uint)data.Length))
                throw new PortException("COM" + Number + ": write failed", 0);
        }

        // Reads count bytes; TimeoutException when fewer arrived in time.
        public byte[] Read(int count)
        {
            var buffer = new byte[count];
            if (!TarvexApi.COM_Read(Number, buffer, (uint)count))
                throw new TimeoutException("COM" + Number + ": fewer than " + count + " bytes arrived");
            return buffer;
        }

        public uint BytesWaiting => TarvexApi.Get_RxBufferSize(Number);

        public void Dispose()
        {
            if (open) TarvexApi.COM_Close(Number);
            open = false;
        }
    }

    // The card in the reader on an open port.
    public sealed class Card
    {
        readonly SerialPort port;
        public Card(SerialPort port) { this.port = port; }

        static void Check(string command, int code)
        {
            if (code != 0) throw new CardException(command, code);
        }

        public void PowerOn() => Check("Gcr400PowerOn", OrvelApi.Gcr400PowerOn(port.Number));
        public void PowerOff() => Check("Gcr400PowerOff", OrvelApi.Gcr400PowerOff(port.Number));

        // The 8-byte serial number (GET INFO, P1 02, P2 A1).
        public byte[] SerialNumber()
        {
            var output = new byte[8 + 1];
            Check("OrvelGetInfo", OrvelApi.OrvelGetInfo(port.Number, 0x80, 0x02, 0xA1, output));
            var serial = new byte[8];
            Array.Copy(output, serial, 8);
            return serial;
        }

        public void Verify(byte[] code)
        {
            if (code.Length != 8) throw new ArgumentException("a code is 8 bytes", nameof(code));
            Check("OrvelVerify", OrvelApi.OrvelVerify(port.Number, 0x80, 0x00, code));
        }
    }

    // The check functions, with their one-byte results.
    public static class Checks
    {
        // data followed by its CRC-32 (most significant byte first).
        public static byte[] WithCrc32(byte[] data)
        {
            var block = new byte[data.Length + 4];
            Array.Copy(data, block, data.Length);
            TarvexApi.make_crc32_table();
            TarvexApi.Make_CRC32(block, (uint)data.Length);
            return block;
        }

        public static bool Crc32Holds(byte[] block) =>
            block.Length >= 4 && TarvexApi.Check_CRC32(block, (uint)(block.Length - 4));
    }

    public static class Hex
    {
        // "0A1B" for {0x0A, 0x1B}, through the library's Ascii_To_HexStr (at most 127 bytes).
        public static string FromBytes(byte[] bytes)
        {
            var text = new byte[2 * bytes.Length + 1];
            TarvexApi.Ascii_To_HexStr(text, bytes, bytes.Length);
            return Encoding.ASCII.GetString(text, 0, 2 * bytes.Length);
        }

        // ASCII and a NUL, as the hex-text helpers take it.
        public static byte[] Text(string text) => Encoding.ASCII.GetBytes(text + "\0");
    }

    public static class Des
    {
        // One DES block as 16 hex characters, through Ciphon.
        public static string Encrypt(string blockHex, string keyHex)
        {
            var output = new byte[17];
            CiphonApi.DESencrypt(Hex.Text(blockHex), output, Hex.Text(keyHex));
            return Encoding.ASCII.GetString(output, 0, 16);
        }

        public static string Decrypt(string blockHex, string keyHex)
        {
            var output = new byte[17];
            CiphonApi.DESdecrypt(Hex.Text(blockHex), output, Hex.Text(keyHex));
            return Encoding.ASCII.GetString(output, 0, 16);
        }
    }
}
