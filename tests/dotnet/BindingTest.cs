// The C# binding against the real libraries: the marshalling of results,
// booleans included (a false must come back false), of caller-owned
// buffers and of hex text, and the idiomatic layer's ports and exceptions.
//   mono binding_test.exe helpers            no device needed
//   mono binding_test.exe card SERIAL        against the simulator on ORVEL_TEST_PORT
using System;
using System.Collections.Generic;
using System.Linq;
using Orvel;
using Orvel.Native;

static class BindingTest
{
    static int failures;

    static void Expect(bool condition, string what)
    {
        Console.WriteLine((condition ? "ok      " : "FAILED  ") + what);
        if (!condition) failures++;
    }

    static T Throws<T>(Action action) where T : Exception
    {
        try { action(); }
        catch (T e) { return e; }
        catch (Exception e) { Console.WriteLine("  threw " + e.GetType().Name + ": " + e.Message); return null; }
        return null;
    }

    static void Helpers()
    {
        // One-byte booleans: true and false both as the library means them.
        byte[] data = { 0x31, 0x32, 0x33, 0x34, 0x35 };
        byte[] block = Checks.WithCrc32(data);
        Expect(Checks.Crc32Holds(block), "Check_CRC32 is true for a block with its CRC-32");
        foreach (int at in new[] { 0, 4, 5, 8 })
        {
            byte[] bad = (byte[])block.Clone();
            bad[at] ^= 0x01;
            Expect(!TarvexApi.Check_CRC32(bad, (uint)data.Length), "Check_CRC32 is false with byte " + at + " changed");
        }
        byte[] bin = new byte[data.Length + 4];
        Array.Copy(data, bin, data.Length);
        TarvexApi.Make_CRC32Bin(bin, (uint)data.Length);
        Expect(TarvexApi.Check_CRC32Bin(bin, (uint)data.Length), "Check_CRC32Bin is true for its own CRC");
        bin[1] ^= 0x80;
        Expect(!TarvexApi.Check_CRC32Bin(bin, (uint)data.Length), "Check_CRC32Bin is false for a changed block");

        byte[] framed = new byte[data.Length + 2];
        Array.Copy(data, framed, data.Length);
        TarvexApi.make_crc_table();
        TarvexApi.Make_CRC(framed, data.Length);
        Expect(TarvexApi.Check_CRC(framed, data.Length), "Check_CRC is true for its own CRC-16");
        framed[2] ^= 0x04;
        Expect(!TarvexApi.Check_CRC(framed, data.Length), "Check_CRC is false for a changed block");
        byte[] bcc = new byte[data.Length + 2];
        Array.Copy(data, bcc, data.Length);
        TarvexApi.Make_1Byte_BCC(bcc, data.Length);
        Expect(TarvexApi.Check_1Byte_BCC(bcc, data.Length), "Check_1Byte_BCC is true for its own BCC");
        bcc[data.Length] ^= 0xFF;
        Expect(!TarvexApi.Check_1Byte_BCC(bcc, data.Length), "Check_1Byte_BCC is false for a wrong BCC");

        // Caller-owned buffers, written to the documented size and no further.
        byte[] bytes = Enumerable.Repeat((byte)0xEE, 6).ToArray();
        TarvexApi.Long_To_ByteLSBMSB(0x01020304u, bytes);
        Expect(bytes.SequenceEqual(new byte[] { 4, 3, 2, 1, 0, 0xEE }), "Long_To_ByteLSBMSB writes 4 bytes and a 0x00");
        bytes = Enumerable.Repeat((byte)0xEE, 5).ToArray();
        TarvexApi.Long_To_ByteMSBLSB(0x01020304u, bytes);
        Expect(bytes.SequenceEqual(new byte[] { 1, 2, 3, 4, 0xEE }), "Long_To_ByteMSBLSB writes exactly 4 bytes");
        Expect(TarvexApi.Byte_To_LongLSBMSB(new byte[] { 4, 3, 2, 1 }) == 0x01020304u, "Byte_To_LongLSBMSB");
        Expect(Hex.FromBytes(new byte[] { 0x0A, 0xFF, 0x60 }) == "0AFF60", "Ascii_To_HexStr gives uppercase hex");

        // Hex text through Ciphon (the textbook DES block) and Orvel's helpers.
        Expect(Des.Encrypt("0123456789ABCDEF", "133457799BBCDFF1") == "85E813540F0AB405", "DESencrypt of the textbook block");
        Expect(Des.Decrypt("85E813540F0AB405", "133457799BBCDFF1") == "0123456789ABCDEF", "DESdecrypt undoes it");
        byte[] xor = new byte[17];
        OrvelApi.ExOr(Hex.Text("0F0F0F0F0F0F0F0F"), xor, Hex.Text("FFFFFFFFFFFFFFFF"));
        Expect(System.Text.Encoding.ASCII.GetString(xor, 0, 16) == "F0F0F0F0F0F0F0F0", "ExOr of two hex blocks");

        // Ports that do not open, cards that do not answer.
        Expect(!TarvexApi.IsOpened(187), "IsOpened is false for a port never opened");
        Expect(TarvexApi.COM_Close(187), "COM_Close of a closed port is true");
        Expect(!TarvexApi.COM_Read(187, new byte[1], 1), "COM_Read on a closed port is false");
        var refused = Throws<PortException>(() => new SerialPort(187).Dispose());
        Expect(refused != null && refused.Code == 0, "an unmapped port throws PortException with code 0");
        var dead = Throws<CardException>(() => OrvelApiCall(187));
        Expect(dead != null && dead.Code == 1 && dead.Command == "Gcr400PowerOn",
               "a card command on a closed port throws CardException with code 1");

        HexOfAnyLength();
        CrcAndLrc();
        LimitsRefused();
    }

    static byte[] Pattern(int length) => Enumerable.Range(0, length).Select(i => (byte)(i * 37 + 11)).ToArray();

    // Hex text both ways for lengths around the C functions' limits (127
    // bytes to text, 256 characters to bytes): the chunks must join up.
    static void HexOfAnyLength()
    {
        foreach (int length in new[] { 0, 1, 126, 127, 128, 129, 200, 254, 255, 1000 })
        {
            byte[] bytes = Pattern(length);
            string expected = BitConverter.ToString(bytes).Replace("-", "");
            Expect(Hex.FromBytes(bytes) == expected, "Hex.FromBytes of " + length + " bytes is their hex");
            Expect(Hex.ToBytes(expected).SequenceEqual(bytes), "Hex.ToBytes of " + 2 * length + " characters");
            Expect(Hex.ToBytes(expected.ToLowerInvariant()).SequenceEqual(bytes), "Hex.ToBytes takes lowercase too");
        }
        // An odd last digit is the high nibble of a last byte, also past a chunk.
        foreach (int length in new[] { 1, 255, 257, 513 })
        {
            string text = string.Concat(Enumerable.Repeat("A", length));
            byte[] expected = Enumerable.Repeat((byte)0xAA, length / 2).Concat(new byte[] { 0xA0 }).ToArray();
            Expect(Hex.ToBytes(text).SequenceEqual(expected), "Hex.ToBytes of " + length + " characters, the last alone");
        }
    }

    static void CrcAndLrc()
    {
        foreach (int length in new[] { 0, 5, Checks.MaxCrc16Bytes })
        {
            byte[] block = Checks.WithCrc16(Pattern(length));
            Expect(block.Length == length + 2 && Checks.Crc16Holds(block), "CRC-16 of " + length + " bytes holds");
            block[block.Length - 1] ^= 0x01;
            Expect(!Checks.Crc16Holds(block), "a wrong CRC-16 of " + length + " bytes does not");
        }
        var lrcs = new[] { new[] { "0102", "010203" }, new[] { "010", "01001" }, new[] { "ff0f", "FF0FF0" }, new[] { "", "00" } };
        foreach (var lrc in lrcs)
            Expect(Checks.WithLrc(lrc[0]) == lrc[1], "MakeLrc of \"" + lrc[0] + "\" gives " + lrc[1]);
    }

    // What the C functions cannot take is refused before the call.
    static void LimitsRefused()
    {
        const string block = "0123456789ABCDEF", key = "133457799BBCDFF1";
        var refusals = new List<KeyValuePair<string, Action>>
        {
            new KeyValuePair<string, Action>("Hex.ToBytes of a non-hex digit", () => Hex.ToBytes("0G")),
            new KeyValuePair<string, Action>("Hex.ToBytes of null", () => Hex.ToBytes(null)),
            new KeyValuePair<string, Action>("Hex.FromBytes of null", () => Hex.FromBytes(null)),
            new KeyValuePair<string, Action>("Hex.Text of a non-ASCII character", () => Hex.Text("0\u00E9")),
            new KeyValuePair<string, Action>("Des.Encrypt of a short block", () => Des.Encrypt("0123", key)),
            new KeyValuePair<string, Action>("Des.Encrypt with a short key", () => Des.Encrypt(block, key.Substring(1))),
            new KeyValuePair<string, Action>("Des.Decrypt of a long block", () => Des.Decrypt(block + "00", key)),
            new KeyValuePair<string, Action>("Des.Decrypt with a non-hex key", () => Des.Decrypt(block, "X" + key.Substring(1))),
            new KeyValuePair<string, Action>("CRC-16 of 65536 bytes", () => Checks.WithCrc16(new byte[Checks.MaxCrc16Bytes + 1])),
            new KeyValuePair<string, Action>("CRC-16 check of 65536 bytes", () => Checks.Crc16Holds(new byte[Checks.MaxCrc16Bytes + 3])),
            new KeyValuePair<string, Action>("CRC-32 of null", () => Checks.WithCrc32(null)),
            new KeyValuePair<string, Action>("MakeLrc of a non-hex digit", () => Checks.WithLrc("0Z")),
        };
        foreach (var refusal in refusals)
            Expect(Throws<ArgumentException>(refusal.Value) != null, refusal.Key + " throws ArgumentException");
    }

    static void OrvelApiCall(int port)
    {
        // A Card needs a SerialPort; this one never opened, so the command fails to send.
        int code = OrvelApi.Gcr400PowerOn(port);
        if (code != 0) throw new CardException("Gcr400PowerOn", code);
    }

    static void CardSession(string expectedSerial)
    {
        int number = int.Parse(Environment.GetEnvironmentVariable("ORVEL_TEST_PORT") ?? "-1");
        Expect(number >= 0, "ORVEL_TEST_PORT names the simulator's port");
        if (number < 0) return;
        using (var port = new SerialPort(number, 9600, 100))
        {
            Expect(port.IsOpen, "IsOpened is true while the port is open");
            var second = Throws<PortException>(() => new SerialPort(number));
            Expect(second != null && second.Code == -99, "opening it again gives -99");
            var card = new Card(port);
            card.PowerOn();
            Expect(Hex.FromBytes(card.SerialNumber()) == expectedSerial, "the card's serial number");
            Expect(Throws<TimeoutException>(() => port.Read(1)) != null, "a read on the silent line times out");
            foreach (int count in new[] { -1, SerialPort.MaxRead + 1, int.MaxValue })
                Expect(Throws<ArgumentOutOfRangeException>(() => port.Read(count)) != null,
                       "Read(" + count + ") is refused before the call");
            card.PowerOff();
        }
        Expect(!TarvexApi.IsOpened(number), "Dispose closed the port");
        AfterDispose(number);
    }

    // Every member of a disposed port, and of a card on it, throws
    // ObjectDisposedException, also while another SerialPort holds the number.
    static void AfterDispose(int number)
    {
        var port = new SerialPort(number, 9600, 100);
        var card = new Card(port);
        card.PowerOn();
        port.Dispose();
        port.Dispose();  // twice is harmless
        Expect(!port.IsOpen && port.Number == number, "a disposed port's IsOpen is false and Number stays");
        var members = new List<KeyValuePair<string, Action>>
        {
            new KeyValuePair<string, Action>("Read(1)", () => port.Read(1)),
            new KeyValuePair<string, Action>("Read(0)", () => port.Read(0)),
            new KeyValuePair<string, Action>("Write", () => port.Write(new byte[] { 0x60 })),
            new KeyValuePair<string, Action>("BytesWaiting", () => { var n = port.BytesWaiting; }),
            new KeyValuePair<string, Action>("Card.PowerOn", () => card.PowerOn()),
            new KeyValuePair<string, Action>("Card.PowerOff", () => card.PowerOff()),
            new KeyValuePair<string, Action>("Card.SerialNumber", () => card.SerialNumber()),
            new KeyValuePair<string, Action>("Card.Verify", () => card.Verify(new byte[8])),
        };
        foreach (var member in members)
            Expect(Throws<ObjectDisposedException>(member.Value) != null, member.Key + " after Dispose throws ObjectDisposedException");
        using (var again = new SerialPort(number, 9600, 100))
        {
            foreach (var member in members)
                Expect(Throws<ObjectDisposedException>(member.Value) != null,
                       member.Key + " after Dispose throws ObjectDisposedException with the number open again");
            var fresh = new Card(again);
            fresh.PowerOn();
            Expect(fresh.SerialNumber().Length == 8, "the port that holds the number now works");
        }
    }

    static int Main(string[] args)
    {
        if (args.Length >= 1 && args[0] == "helpers") Helpers();
        else if (args.Length >= 2 && args[0] == "card") CardSession(args[1]);
        else
        {
            Console.Error.WriteLine("usage: binding_test.exe helpers | card SERIAL");
            return 2;
        }
        Console.WriteLine(failures == 0 ? "all held" : failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
