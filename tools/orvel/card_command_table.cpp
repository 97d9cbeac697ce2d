/*
 * Describes the same card commands as a static table of rows. Each CommandRow holds a name, help
 * text, an example, option rows with their default text, and a prepare_ function. Once the command
 * line is read, the row's prepare_ function gets the option values by name through Arguments and
 * converts the text ones with the argument_parsing functions. It then returns a PreparedCommand
 * step that owns copies of the results. The checks run inside prepare_, before the step touches
 * the line. card_commands builds the table once and hands out a view of it.
 */
#include "card_command_table.h"

#include <optional>
#include <string>
#include <vector>

#include "argument_parsing.h"

namespace orvel::tool {

namespace {

// Each prepare_ function checks the arguments in the order the user reads
// them, then binds the values into the step it returns.

PreparedCommand prepare_power_on(const Arguments&) {
    // There are no arguments to check; the lambda converts to PreparedCommand directly.
    return [](const CardLine& l) { return power_on(l); };
}

PreparedCommand prepare_power_off(const Arguments&) {
    return [](const CardLine& l) { return power_off(l); };
}

PreparedCommand prepare_info(const Arguments& a) {
    const std::uint8_t cla = a.byte("--cla");
    const std::uint8_t p1 = a.byte("--p1");
    const std::uint8_t p2 = a.byte("--p2");
    return [=](const CardLine& l) {
        // Only the pair P1 02, P2 A1, which the table also gives as defaults, is labelled as
        // reading the serial number.
        return get_info(l, cla, p1, p2, p1 == 0x02 && p2 == 0xA1 ? "read the serial number" : "read card information");
    };
}

PreparedCommand prepare_select(const Arguments& a) {
    // The positional file identifier is read by its name "file-id", like any option; values go up
    // to FFFF, so "3F01" gives 0x3F01.
    const auto id = static_cast<std::uint16_t>(parse_hex_value("file-id", a.text("file-id"), 0xFFFF));
    const std::uint8_t p1 = a.byte("--p1");
    const std::uint8_t p2 = a.byte("--p2");
    const std::uint8_t p3 = a.byte("--p3");
    return [=](const CardLine& l) { return select_file(l, p1, p2, p3, id); };
}

// Holds the four values that read-binary and read-record both send; only the function their steps
// call differs.
struct ReadArguments {
    std::uint8_t cla, p1, p2, le;
};

ReadArguments read_arguments(const Arguments& a) {
    const std::uint8_t cla = a.byte("--cla");
    const std::uint8_t p1 = a.byte("--p1");
    const std::uint8_t p2 = a.byte("--p2");
    // --le is a decimal count bounded by kMaxReadLength (0 to 121 in the help); the checked value
    // is then narrowed to one byte.
    const auto le = static_cast<std::uint8_t>(parse_integer("--le", a.text("--le"), 0, kMaxReadLength));
    return {cla, p1, p2, le};
}

PreparedCommand prepare_read_binary(const Arguments& a) {
    const ReadArguments r = read_arguments(a);
    return [=](const CardLine& l) { return read_binary(l, r.cla, r.p1, r.p2, r.le); };
}

PreparedCommand prepare_read_record(const Arguments& a) {
    const ReadArguments r = read_arguments(a);
    return [=](const CardLine& l) { return read_record(l, r.cla, r.p1, r.p2, r.le); };
}

PreparedCommand prepare_update_binary(const Arguments& a) {
    // --mac is read first because it sets the data limit on the next line: kMaxMacWrite with it,
    // kMaxPlainWrite without (115 and 118 bytes in the help).
    const bool mac = a.flag("--mac");
    const Bytes data = parse_hex_up_to("data", a.text("data"), mac ? kMaxMacWrite : kMaxPlainWrite);
    const std::uint8_t cla = a.byte("--cla");
    const std::uint8_t p1 = a.byte("--p1");
    const std::uint8_t p2 = a.byte("--p2");
    std::optional<Key> key_a, key_b;
    if (mac) {
        // The key rows need --mac, which covers a key given without it; this line covers --mac
        // without both keys, and runs before either key is parsed.
        if (a.text("--key-a").empty() || a.text("--key-b").empty()) {
            throw ArgumentError(kExitUsage, "--mac needs both --key-a and --key-b.");
        }
        key_a = parse_key("--key-a", a.text("--key-a"));
        key_b = parse_key("--key-b", a.text("--key-b"));
    }
    return [=](const CardLine& l) {
        // The pointers point into the step's own copies of the keys and are null without --mac.
        return update_binary(l, cla, p1, p2, data, key_a ? &*key_a : nullptr, key_b ? &*key_b : nullptr);
    };
}

PreparedCommand prepare_balance(const Arguments& a) {
    const std::uint8_t cla = a.byte("--cla");
    const std::uint8_t p2 = a.byte("--p2");
    // --data must be exactly 4 bytes; the table's default is 00000000.
    const Bytes data = parse_hex_exact("--data", a.text("--data"), 4);
    return [=](const CardLine& l) { return read_balance(l, cla, p2, data); };
}

PreparedCommand prepare_credit(const Arguments& a) {
    // The amount is decimal, from 0 to kMaxAmount (16777215 in the help).
    const auto amount = static_cast<std::uint32_t>(parse_integer("amount", a.text("amount"), 0, kMaxAmount));
    const std::uint8_t cla = a.byte("--cla");
    const std::uint8_t p1 = a.byte("--p1");
    // credit takes 8 further data bytes, while debit takes 4.
    const Bytes data = parse_hex_exact("--data", a.text("--data"), 8);
    return [=](const CardLine& l) { return credit(l, cla, p1, amount, data); };
}

PreparedCommand prepare_debit(const Arguments& a) {
    const auto amount = static_cast<int>(parse_integer("amount", a.text("amount"), 0, kMaxAmount));
    const std::uint8_t cla = a.byte("--cla");
    const Bytes data = parse_hex_exact("--data", a.text("--data"), 4);
    return [=](const CardLine& l) { return debit(l, cla, data, amount); };
}

PreparedCommand prepare_auth(const Arguments& a) {
    const Key key_a = parse_key("--key-a", a.text("--key-a"));
    const Key key_b = parse_key("--key-b", a.text("--key-b"));
    // The flag is read here, so each returned step is fixed to one of the two authentications.
    if (a.flag("--current")) {
        return [=](const CardLine& l) { return authenticate(l, key_a, key_b, "authenticate"); };
    }
    return [=](const CardLine& l) { return authenticate_3f01(l, key_a, key_b, "power up, select 3F01, authenticate"); };
}

PreparedCommand prepare_system_key(const Arguments& a) {
    const Key master = parse_key("--master", a.text("--master"));
    return [=](const CardLine& l) { return make_system_key(l, master); };
}

PreparedCommand prepare_change_key(const Arguments& a) {
    const Key key_a = parse_key("--key-a", a.text("--key-a"));
    const Key key_b = parse_key("--key-b", a.text("--key-b"));
    // All three keys are parsed before the step is built, so a malformed master key is refused
    // even when both present halves are well formed.
    const Key master = parse_key("--master", a.text("--master"));
    return [=](const CardLine& l) { return change_key(l, key_a, key_b, master); };
}

PreparedCommand prepare_verify(const Arguments& a) {
    // The code must be exactly 8 bytes, so any other length fails with kExitWrongLength before
    // --cla and --p2 are read.
    const Bytes code = parse_hex_exact("code", a.text("code"), 8);
    const std::uint8_t cla = a.byte("--cla");
    const std::uint8_t p2 = a.byte("--p2");
    return [=](const CardLine& l) { return verify(l, cla, p2, code); };
}

PreparedCommand prepare_send_frame(const Arguments& a) {
    const Bytes block = parse_hex_up_to("block", a.text("block"), kMaxCommandBlock);
    // parse_hex_up_to accepts "" or "0x" as zero bytes, so an empty block is refused here with
    // kExitWrongLength.
    if (block.empty()) throw ArgumentError(kExitWrongLength, "block must hold 1 to 126 bytes, not 0.");
    return [=](const CardLine& l) { return send_frame(l, block); };
}

// Takes the row by value and returns the changed copy: it records the option this one needs and
// clears required, so the option may be left out.
OptionRow with_needs(OptionRow row, std::string needs) {
    row.needs = std::move(needs);
    row.required = false;
    return row;
}

// Each option row carries its default text, such as "80" for --cla of info. The prepare_ function
// of the same row reads options by these names, so renaming an option here needs the same change
// in that function.
std::vector<CommandRow> make_card_commands() {
    // clang-format off
    return {
        {"power-on", "Power the card up (reader command 6E).", example("orvel --sim power-on"), {},
         prepare_power_on},
        {"power-off", "Power the card down (reader command 4D).", example("orvel --sim power-off"), {},
         prepare_power_off},
        {"info",
         "Read a block of card information (INS C0). P2 picks the block: A1 the serial number (with P1 02), "
         "A0 A2 8 bytes, A3 4 bytes, A4 13 bytes, 06 2 bytes.",
         example("orvel --sim power-on info --p2 A4"),
         {byte_option("--cla", "CLA", "80"),
          byte_option("--p1", "P1", "02"),
          byte_option("--p2", "P2, the block asked for", "A1")},
         prepare_info},
        {"select", "Select a file by its identifier (SELECT, INS A4, then GET RESPONSE).",
         example("orvel --sim power-on select 3F01"),
         {required_value("file-id", "file identifier (hex, up to 4 digits)", "FID"),
          byte_option("--p1", "P1", "00"),
          byte_option("--p2", "P2", "00"),
          byte_option("--p3", "P3 (Lc)", "02")},
         prepare_select},
        {"read-binary", "Read bytes of the current file (READ BINARY, INS B0). P1 P2 are the offset.",
         example("orvel --sim power-on select 0003 read-binary --p2 08 --le 8"),
         {byte_option("--cla", "CLA", "00"),
          byte_option("--p1", "P1, offset high byte", "00"),
          byte_option("--p2", "P2, offset low byte", "00"),
          value_option("--le", "number of bytes to read, 0 to 121 (decimal)", "N", "8")},
         prepare_read_binary},
        {"read-record", "Read a record of the current file (READ RECORD, INS B2). P1 is the record number.",
         example("orvel --sim power-on verify 64710030FF547928 read-record --p1 01 --p2 02 --le 8"),
         {byte_option("--cla", "CLA", "00"),
          byte_option("--p1", "P1, the record number", "01"),
          byte_option("--p2", "P2, the file (the simulator takes a short file identifier, 00 the current file)", "00"),
          value_option("--le", "number of bytes to read, 0 to 121 (decimal)", "N", "8")},
         prepare_read_record},
        {"update-binary",
         "Write bytes into the current file (UPDATE BINARY, INS D6, then GET RESPONSE). With --mac the write "
         "carries a MAC under --key-a/--key-b (CLA 04) and the card's answer MAC is checked.",
         example("orvel --sim power-on select 0004 update-binary 0102030405 --mac --key-a 2122232425262728 "
                 "--key-b 3132333435363738"),
         {required_value("data", "the bytes to write (hex; at most 118 bytes, 115 with --mac)", "HEX"),
          byte_option("--cla", "CLA (without --mac)", "00"),
          byte_option("--p1", "P1, offset high byte", "00"),
          byte_option("--p2", "P2, offset low byte", "00"),
          flag_option("--mac", "protect the write with a MAC"),
          with_needs(key_option("--key-a", "first MAC key"), "--mac"),
          with_needs(key_option("--key-b", "second MAC key"), "--mac")},
         prepare_update_binary},
        {"balance", "Read the purse balance (INS 32, then GET RESPONSE); shown in hex and decimal.",
         example("orvel --sim power-on balance"),
         {byte_option("--cla", "CLA", "80"),
          byte_option("--p2", "P2 (low four bits used)", "00"),
          value_option("--data", "the 4 data bytes of the command (hex)", "HEX", "00000000")},
         prepare_balance},
        {"credit", "Credit the purse (INS 36) with an amount of 0 to 16777215.",
         example("orvel --sim power-on credit 500 balance"),
         {required_value("amount", "amount to credit (decimal, 0 to 16777215)", "N"),
          byte_option("--cla", "CLA", "80"),
          byte_option("--p1", "P1", "00"),
          value_option("--data", "the 8 further data bytes (hex)", "HEX", "0000000000000000")},
         prepare_credit},
        {"debit", "Debit the purse (INS 34) by an amount of 0 to 16777215.",
         example("orvel --sim power-on debit 250 balance"),
         {required_value("amount", "amount to debit (decimal, 0 to 16777215)", "N"),
          byte_option("--cla", "CLA", "80"),
          value_option("--data", "the 4 further data bytes (hex)", "HEX", "00000000")},
         prepare_debit},
        {"auth",
         "Authenticate the card under a two-key key: power up, select 3F01 and run the key-file selection; "
         "prints the two session keys. With --current, authenticate on the file already selected.",
         example("orvel --sim auth --key-a 0102030405060708 --key-b 1112131415161718"),
         {key_option("--key-a", "first key"),
          key_option("--key-b", "second key"),
          flag_option("--current", "no power-up or selection: authenticate on the current file")},
         prepare_auth},
        {"system-key",
         "Derive the card's system key from a master key: the serial number enciphered under it (powers the card "
         "up and down by itself).",
         example("orvel --sim system-key --master 0011223344556677"),
         {key_option("--master", "master key")},
         prepare_system_key},
        {"change-key",
         "Write the system key of a new master key into the card, authenticating under the present key (powers "
         "the card up and down by itself). Afterwards the card authenticates under that system key as both halves.",
         example("orvel --sim change-key --key-a 0102030405060708 --key-b 1112131415161718 --master "
                 "0011223344556677"),
         {key_option("--key-a", "present first key"),
          key_option("--key-b", "present second key"),
          key_option("--master", "new master key")},
         prepare_change_key},
        {"verify", "Present an 8-byte code to the card (VERIFY, INS 20).",
         example("orvel --sim power-on verify 64710030FF547928"),
         {required_value("code", "the code (8 bytes, 16 hex digits)", "CODE"),
          byte_option("--cla", "CLA", "00"),
          byte_option("--p2", "P2", "00")},
         prepare_verify},
        {"send-frame",
         "Send a raw command block (block start 60, LN, reader command, payload; the check character is added) "
         "and print the reply block.",
         example("orvel --sim send-frame 60046E020000"),
         {required_value("block", "the command block (hex, 1 to 126 bytes)", "HEX")},
         prepare_send_frame},
    };
    // clang-format on
}

}  // namespace

std::span<const CommandRow> card_commands() {
    // The function-local static is built on the first call only, and C++ initialises it once even
    // with concurrent callers; the returned span stays valid for the rest of the program.
    static const std::vector<CommandRow> rows = make_card_commands();
    return rows;
}

}  // namespace orvel::tool
