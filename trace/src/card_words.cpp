/*
 * Turns the card's side of a frame into words: split_apdu cuts a payload into its header bytes
 * (CLA, INS, P1, P2, P3) and data, instruction_name names the INS byte from kInstructions, and
 * status_meaning classes and describes a status word. status_meaning tries an exact entry in
 * kStatusWords first, then fixed patterns, then the first-byte groups of group_text. status_text
 * formats the two status bytes as hex. The tables are searched front to back, so their order
 * decides which entry wins when two share a value.
 */
#include "trace/card_words.h"

#include <array>
#include <cstdio>

namespace trace {

namespace {

// Pairs an INS byte with its printed name; instruction_name returns the first entry whose byte
// matches.
struct InstructionName {
    std::uint8_t ins;
    std::string_view name;
};

// This card's instructions first, then the common ISO 7816-4 and -9 ones.
constexpr InstructionName kInstructions[] = {
    {kInsSetProtection, "SET PROTECTION"},
    {kInsVerify, "VERIFY"},
    {kInsSelectKeyFile, "SELECT KEY FILE"},
    {kInsSelectPurseKey, "SELECT PURSE KEY"},
    {kInsReadBalance, "READ BALANCE"},
    {kInsDebit, "DEBIT"},
    {kInsCredit, "CREDIT"},
    {kInsSelectFile, "SELECT FILE"},
    {kInsReadBinary, "READ BINARY"},
    {kInsReadRecord, "READ RECORD"},
    {kInsWriteBinary, "WRITE BINARY"},
    {kInsUpdateBinary, "UPDATE BINARY"},
    {kInsSetStatus, "SET STATUS"},
    {kInsCreateFile, "CREATE FILE"},
    {0x04, "DEACTIVATE FILE"},
    {0x0E, "ERASE BINARY"},
    {0x22, "MANAGE SECURITY ENVIRONMENT"},
    {0x24, "CHANGE REFERENCE DATA"},
    {0x2A, "PERFORM SECURITY OPERATION"},
    {0x2C, "RESET RETRY COUNTER"},
    {0x44, "ACTIVATE FILE"},
    {0x70, "MANAGE CHANNEL"},
    {0x82, "EXTERNAL AUTHENTICATE"},
    {0x84, "GET CHALLENGE"},
    {0x88, "INTERNAL AUTHENTICATE"},
    {0xA2, "SEARCH RECORD"},
    {0xCA, "GET DATA"},
    {0xD2, "WRITE RECORD"},
    {0xDA, "PUT DATA"},
    {0xDC, "UPDATE RECORD"},
    {0xE2, "APPEND RECORD"},
    {0xE4, "DELETE FILE"},
};

// One status word with its class and text; status_meaning matches sw exactly, with SW1 in the high
// byte and SW2 in the low.
struct StatusEntry {
    std::uint16_t sw;
    StatusClass kind;
    std::string_view text;
};

// ISO 7816-4 section 5.6, and the two purse answers of this card.
constexpr StatusEntry kStatusWords[] = {
    {0x9000, StatusClass::success, "normal processing"},
    {0x6200, StatusClass::warning, "warning: no information given, memory unchanged"},
    {0x6281, StatusClass::warning, "warning: part of the returned data may be corrupted"},
    {0x6282, StatusClass::warning, "warning: end of file or record reached before reading Le bytes"},
    {0x6283, StatusClass::warning, "warning: selected file deactivated"},
    {0x6284, StatusClass::warning, "warning: file control information not formatted"},
    {0x6285, StatusClass::warning, "warning: selected file in termination state"},
    {0x6286, StatusClass::warning, "warning: no input data available from a sensor"},
    {0x6300, StatusClass::refusal, "memory changed, no information given (verification failed)"},
    {0x6381, StatusClass::refusal, "file filled up by the last write"},
    {0x6400, StatusClass::refusal, "execution error, memory unchanged"},
    {0x6401, StatusClass::refusal, "immediate response required by the card"},
    {0x6500, StatusClass::refusal, "execution error, memory changed"},
    {0x6581, StatusClass::refusal, "memory failure"},
    {0x6600, StatusClass::refusal, "security-related issue"},
    {0x6700, StatusClass::refusal, "wrong length"},
    {0x6800, StatusClass::refusal, "functions in CLA not supported"},
    {0x6881, StatusClass::refusal, "logical channel not supported"},
    {0x6882, StatusClass::refusal, "secure messaging not supported"},
    {0x6883, StatusClass::refusal, "last command of the chain expected"},
    {0x6884, StatusClass::refusal, "command chaining not supported"},
    {0x6900, StatusClass::refusal, "command not allowed"},
    {0x6981, StatusClass::refusal, "command incompatible with file structure"},
    {0x6982, StatusClass::refusal, "security status not satisfied"},
    {0x6983, StatusClass::refusal, "authentication method blocked"},
    {0x6984, StatusClass::refusal, "reference data not usable"},
    {0x6985, StatusClass::refusal, "conditions of use not satisfied"},
    {0x6986, StatusClass::refusal, "command not allowed (no current EF)"},
    {0x6987, StatusClass::refusal, "expected secure messaging data objects missing"},
    {0x6988, StatusClass::refusal, "incorrect secure messaging data objects (wrong MAC)"},
    {0x6A00, StatusClass::refusal, "wrong parameters P1-P2"},
    {0x6A80, StatusClass::refusal, "incorrect parameters in the data field"},
    {0x6A81, StatusClass::refusal, "function not supported"},
    {0x6A82, StatusClass::refusal, "file or application not found"},
    {0x6A83, StatusClass::refusal, "record not found"},
    {0x6A84, StatusClass::refusal, "not enough memory space in the file"},
    {0x6A85, StatusClass::refusal, "Lc inconsistent with TLV structure"},
    {0x6A86, StatusClass::refusal, "incorrect parameters P1-P2"},
    {0x6A87, StatusClass::refusal, "Lc inconsistent with P1-P2"},
    {0x6A88, StatusClass::refusal, "referenced data not found"},
    {0x6A89, StatusClass::refusal, "file already exists"},
    {0x6A8A, StatusClass::refusal, "DF name already exists"},
    {0x6B00, StatusClass::refusal, "wrong parameters P1-P2 (offset outside the file)"},
    {0x6D00, StatusClass::refusal, "instruction not supported or invalid"},
    {0x6E00, StatusClass::refusal, "class not supported"},
    {0x6F00, StatusClass::refusal, "no precise diagnosis"},
    {0x9401, StatusClass::refusal, "purse: balance too low for the debit"},
    {0x9402, StatusClass::refusal, "purse: the credit would overflow the balance"},
};

// The first-byte groups, for second bytes the table does not name.
std::string_view group_text(std::uint8_t sw1) {
    // An empty view means sw1 belongs to no group, and status_meaning then reports the word as not
    // ISO 7816-4.
    switch (sw1) {
        case 0x62: return "warning, memory unchanged";
        case 0x63: return "warning, memory changed";
        case 0x64: return "execution error, memory unchanged";
        case 0x65: return "execution error, memory changed";
        case 0x66: return "security-related issue";
        case 0x67: return "wrong length";
        case 0x68: return "functions in CLA not supported";
        case 0x69: return "command not allowed";
        case 0x6A: return "wrong parameters";
        case 0x6B: return "wrong parameters P1-P2";
        case 0x6D: return "instruction not supported or invalid";
        case 0x6E: return "class not supported";
        case 0x6F: return "no precise diagnosis";
        default: return "";
    }
}

}  // namespace

// Copies as many header bytes as the payload holds, so a short payload still yields what it has:
// three bytes fill CLA, INS and P1 and leave P2 and P3 as Apdu sets them. Data is taken only when
// the whole header is present, and it is everything after the header.
Apdu split_apdu(std::span<const std::uint8_t> payload) {
    Apdu apdu;
    std::array<std::uint8_t*, kApduHeaderSize> fields = {&apdu.cla, &apdu.ins, &apdu.p1, &apdu.p2, &apdu.p3};
    for (std::size_t i = 0; i < fields.size() && i < payload.size(); ++i) *fields[i] = payload[i];
    apdu.complete = payload.size() >= kApduHeaderSize;
    if (apdu.complete) apdu.data = payload.subspan(kApduHeaderSize);
    return apdu;
}

// The INS alone is not enough: the reader must have been asked to pass output from the card, and
// P1 and P2 must both be zero.
bool is_get_response(std::uint8_t reader_command, const Apdu& apdu) {
    return reader_command == kReaderCardOutput && apdu.ins == kInsGetResponse && apdu.p1 == 0 && apdu.p2 == 0;
}

std::string instruction_name(std::uint8_t reader_command, const Apdu& apdu) {
    // This byte is handled before the table search because its name depends on the reader command
    // and parameters; when is_get_response rejects it, it reads as GET INFO.
    if (apdu.ins == kInsGetResponse) return is_get_response(reader_command, apdu) ? "GET RESPONSE" : "GET INFO";
    // The first match wins, so this card's own instructions, listed first, take precedence over a
    // common ISO code with the same value.
    for (const auto& entry : kInstructions) {
        if (entry.ins == apdu.ins) return std::string(entry.name);
    }
    // Bytes with no entry print as hex, 0x5B as "INS 5B"; six characters and the terminator fit
    // the buffer.
    char text[8];
    std::snprintf(text, sizeof text, "INS %02X", apdu.ins);
    return text;
}

StatusMeaning status_meaning(std::uint8_t sw1, std::uint8_t sw2) {
    const auto sw = static_cast<std::uint16_t>(sw1 << 8 | sw2);
    // Exact entries come before any rule below, so a listed word such as 62 81 keeps its own text
    // rather than the generic 62 warning.
    for (const auto& entry : kStatusWords) {
        if (entry.sw == sw) return {entry.kind, std::string(entry.text)};
    }
    if (sw1 == kSw1ResponseAvailable) {
        // SW2 counts the bytes waiting, with 0 standing for 256: SW2 0x10 gives "16 response bytes
        // available".
        return {StatusClass::response_available, std::to_string(sw2 == 0 ? 256 : sw2) + " response bytes available"};
    }
    // 6C xx gives the Le the card can answer, again with 0 meaning 256.
    if (sw1 == 0x6C) {
        return {StatusClass::refusal, "wrong Le: the card has " + std::to_string(sw2 == 0 ? 256 : sw2) + " bytes"};
    }
    // The low nibble of 63 Cx holds the tries left: 63 C2 reads "verification failed, 2 tries
    // left".
    if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0) {
        return {StatusClass::refusal, "verification failed, " + std::to_string(sw2 & 0x0F) + " tries left"};
    }
    // Any other 62 xx is still a warning; every group below counts as a refusal.
    if (sw1 == 0x62) return {StatusClass::warning, "warning, memory unchanged"};
    const std::string_view group = group_text(sw1);
    if (!group.empty()) return {StatusClass::refusal, std::string(group)};
    return {StatusClass::refusal, "not an ISO 7816-4 status word"};
}

// 0x6A82 prints as "6A 82"; five characters and the terminator fit the buffer.
std::string status_text(std::uint16_t sw) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X %02X", sw >> 8, sw & 0xFF);
    return text;
}

}  // namespace trace
