/*
 * Turns a function's integer result into a short explanation. Each named function points to a list
 * of code and text pairs. result_meaning walks the names in order, then that function's list, and
 * returns the first text whose code matches. Several functions share one list: OrvelSetStatus and
 * OrvelSwrPrt both use kTwoPhase, and the read, two-phase write and one-phase write groups do the
 * same. success_code gives the code each family uses for success, and result_meaning_table
 * flattens every pair, in table order, for listing.
 */
#include "trace/result_meanings.h"

#include <array>
#include <span>

namespace trace {

namespace {

// One result code and its explanation; text views a string literal or one of the shared constants
// below, all of which live for the whole program.
struct Meaning {
    int code;
    std::string_view text;
};

// Binds a function name to its code list; the span views one of the constexpr arrays below, which
// have static storage, so kTable can hold it without copying the list.
struct FunctionMeanings {
    std::string_view function;
    std::span<const Meaning> meanings;
};

// Phrases shared by the two-phase commands.
constexpr std::string_view kSendFailed = "sending the command block failed";
constexpr std::string_view kReplyFailed = "the reply was missing or refused by the reader";
constexpr std::string_view kFollowUpSendFailed = "sending the GET RESPONSE follow-up failed";
constexpr std::string_view kFollowUpReplyFailed = "the follow-up's reply was missing or refused by the reader";

// The COM_ functions and SetRxEvent report success as 1 and failure as 0 or below, unlike the
// Gcr400 and Orvel functions, where 0 is success and each higher code is a later failing step;
// success_code encodes the same split, so a new list has to follow it.
constexpr Meaning kComOpen[] = {
    {1, "port opened and configured"},
    {0, "the device did not open, or a configuration call failed"},
    {-1, "the device refused the line settings"},
    {-99, "the port was already open"},
};
constexpr Meaning kComClose[] = {{1, "port closed"}};
constexpr Meaning kComSetting[] = {
    {1, "line settings applied"},
    {0, "the port is not open, or a configuration call failed"},
    {-1, "the device refused the line settings (the port stays open)"},
};
constexpr Meaning kComRead[] = {{1, "every byte arrived"},
                                {0, "not every byte arrived in time (the bytes that did are gone from the queue)"}};
constexpr Meaning kComWrite[] = {{1, "every byte written"}, {0, "not every byte was written in time"}};
constexpr Meaning kRxClear[] = {{1, "receive queue emptied"},
                                {0, "the receive queue was not emptied (port not open?)"}};
constexpr Meaning kTxClear[] = {{1, "transmit queue emptied"},
                                {0, "the transmit queue was not emptied (port not open?)"}};
constexpr Meaning kSetRxEvent[] = {{1, "the device's error state cleared"},
                                   {0, "the device's error state was not cleared (port not open?)"}};
constexpr Meaning kPowerOn[] = {
    {0, "card powered up"},
    {1, "sending the power-up block failed"},
    {2, "the reader's reply was missing or refused"},
    {3, "the reader answered with a status other than 00"},
};
constexpr Meaning kPowerOff[] = {
    {0, "card powered down"},
    {1, "sending the power-down block failed"},
    {2, "the reader's reply was missing or refused"},
    {3, "the reader answered with a status other than 00"},
};
constexpr Meaning kSendFrame[] = {{0, "frame written"}, {1, "the frame was not written completely"}};
constexpr Meaning kRcvFrame[] = {
    {0, "reply accepted"},
    {1, "no complete reply arrived"},
    {2, "the reply was refused by the reader-status rule"},
};
constexpr Meaning kGetInfo[] = {{0, "information read"}, {1, kSendFailed}, {2, kReplyFailed}};
// Codes 1 and 2 belong to the command and its reply, 3 and 4 to the GET RESPONSE follow-up, so the
// code tells how far the two exchanges got.
constexpr Meaning kTwoPhase[] = {
    {0, "both exchanges accepted"}, {1, kSendFailed},          {2, kReplyFailed},
    {3, kFollowUpSendFailed},       {4, kFollowUpReplyFailed},
};
constexpr Meaning kSelFil[] = {
    {0, "file selected"}, {1, kSendFailed}, {2, kReplyFailed}, {3, kFollowUpSendFailed}, {4, kFollowUpReplyFailed},
};
constexpr Meaning kRead[] = {
    {0, "data read"},
    {1, "sending the read command failed"},
    {2, kReplyFailed},
};
// Shared by OrvelUpdBin and OrvelWrBin; the texts record whether the card is left powered, which
// differs between the first exchange (1, 2) and the follow-up (3, 4).
constexpr Meaning kWriteTwoPhase[] = {
    {0, "written (with a MAC: the card's response MAC matched)"},
    {1, "sending the write failed; card powered off"},
    {2, "the reply was missing or refused; card powered off"},
    {3, "sending the GET RESPONSE follow-up failed; card still powered"},
    {4, "the follow-up's reply was missing or refused; card still powered"},
    {5, "the card's response MAC does not match the computed MAC"},
};
constexpr Meaning kWriteOnePhase[] = {
    {0, "written"},
    {1, "sending the write failed; card powered off"},
    {2, "the reply was missing or refused; card powered off"},
};
constexpr Meaning kRdBal[] = {
    {0, "balance read"},
    {1, "sending the command failed; card powered off"},
    {2, "the reply was missing or refused; card powered off"},
    {3, "sending the GET RESPONSE follow-up failed; card still powered"},
    {4, "the follow-up's reply was missing or refused; card still powered"},
};
constexpr Meaning kSelPK[] = {
    {0, "purse selected"}, {1, kSendFailed}, {2, kReplyFailed}, {3, kFollowUpSendFailed}, {4, kFollowUpReplyFailed},
};
constexpr Meaning kCredit[] = {
    {0, "credit accepted by the reader"},
    {1, "sending the credit failed; card powered off"},
    {2, "the reply was missing or refused (the card may have acted); card powered off"},
};
// Code 0 covers both a card that agreed and one that refused, so only the reader status tells them
// apart; code 5 is the amount check, made before anything is sent.
constexpr Meaning kDebit[] = {
    {0, "both exchanges accepted (reader status 00: the card agreed, E7: it refused)"},
    {1, "sending the debit failed; card powered off"},
    {2, "the reply was missing or refused (the card may have acted); card powered off"},
    {3, "sending the GET RESPONSE follow-up failed; card still powered"},
    {4, "the follow-up's reply was missing or refused; card still powered"},
    {5, "the amount is outside 0 to FFFFFF; nothing was sent"},
};
constexpr Meaning kUpdatePurseValue[] = {
    {0, "purse-value record written"},
    {1, "selecting the file failed; card left powered"},
    {2, "writing the record failed; card powered off"},
};
constexpr Meaning kSelFK[] = {
    {0, "key file selected"}, {1, kSendFailed}, {2, kReplyFailed}, {3, kFollowUpSendFailed}, {4, kFollowUpReplyFailed},
};
constexpr Meaning kAuth[] = {
    {0, "the card's cryptogram matched; session keys derived"},
    {1, "the key-file selection failed"},
    {2, "the card's cryptogram does not match these keys"},
};
constexpr Meaning kInfoFile[] = {
    {0, "card powered up, 3F01 selected and authenticated"},
    {1, "powering the card up failed"},
    {2, "selecting 3F01 failed; card powered off"},
    {3, "authentication failed (key-file selection or cryptogram); card powered off"},
};
constexpr Meaning kVerify[] = {
    {0, "the reader accepted the reply (the card's verdict is in SW1 SW2)"},
    {1, "sending VERIFY failed; card powered off"},
    {2, "the reply was missing or refused; card powered off"},
};
constexpr Meaning kBCardRead[] = {
    {0, "record read"},
    {1, "powering up or the first read failed"},
    {2, "presenting the code failed; card powered off"},
    {3, "reading the record failed; card powered off"},
};
constexpr Meaning kMakeSysKey[] = {
    {0, "system key derived; card powered off"},
    {1, "powering the card up failed"},
    {2, "reading the serial number failed; card powered off"},
};
// Code 4 is the outcome where the key is half changed: the first record was written, the second
// was not.
constexpr Meaning kChangeKey[] = {
    {0, "both key records written; card powered off"},
    {1, "powering the card up failed"},
    {2, "reading the serial number or authenticating with the present key failed"},
    {3, "writing the first key record failed; the key is unchanged"},
    {4, "writing the second key record failed after the first was written"},
};
constexpr Meaning kCreate[] = {
    {0, "file created; the card's response MAC matched"},
    {1, kSendFailed},
    {2, kReplyFailed},
    {3, kFollowUpSendFailed},
    {4, kFollowUpReplyFailed},
    {5, "the card's response MAC does not match"},
};

// Names are compared exactly, case included, and lookup stops at the first matching entry, so a
// name listed twice would only ever use its first list; a function not listed here gets the
// unknown-function text.
constexpr FunctionMeanings kTable[] = {
    {"COM_Open", kComOpen},
    {"COM_Close", kComClose},
    {"COM_Setting", kComSetting},
    {"COM_Read", kComRead},
    {"COM_Write", kComWrite},
    {"COM_RxBuffer_Clear", kRxClear},
    {"COM_TxBuffer_Clear", kTxClear},
    {"SetRxEvent", kSetRxEvent},
    {"Gcr400PowerOn", kPowerOn},
    {"Gcr400PowerOff", kPowerOff},
    {"OrvelSendFrame", kSendFrame},
    {"OrvelRcvFrame", kRcvFrame},
    {"OrvelGetInfo", kGetInfo},
    {"OrvelSelFil", kSelFil},
    {"OrvelSetStatus", kTwoPhase},
    {"OrvelSwrPrt", kTwoPhase},
    {"OrvelRdBin", kRead},
    {"OrvelRdRec", kRead},
    {"OrvelUpdBin", kWriteTwoPhase},
    {"OrvelWrBin", kWriteTwoPhase},
    {"OrvelUpdBinPurse", kWriteOnePhase},
    {"OrvelWrBinPurse", kWriteOnePhase},
    {"OrvelWriteEFKey", kWriteOnePhase},
    {"OrvelCreate", kCreate},
    {"OrvelSelPK", kSelPK},
    {"OrvelRdBal", kRdBal},
    {"OrvelCredit", kCredit},
    {"OrvelDebit", kDebit},
    {"OrvelUpdatePurseValue", kUpdatePurseValue},
    {"OrvelSelFK", kSelFK},
    {"OrvelAuth", kAuth},
    {"OrvelInfoFile", kInfoFile},
    {"OrvelVerify", kVerify},
    {"OrvelBCardRead", kBCardRead},
    {"OrvelMakeSysKey", kMakeSysKey},
    {"OrvelChangeKey", kChangeKey},
};

}  // namespace

// Linear search: ("COM_Open", -99) finds kComOpen and returns "the port was already open", while
// ("Gcr400PowerOn", 4) finds the function but not the code and yields "a result code Gcr400PowerOn
// does not use".
std::string result_meaning(std::string_view function, int code) {
    for (const auto& entry : kTable) {
        if (entry.function != function) continue;
        for (const auto& meaning : entry.meanings) {
            if (meaning.code == code) return std::string(meaning.text);
        }
        // Returned inside the outer loop: once the name has matched, later entries are never
        // consulted, even when the code was not found.
        return "a result code " + std::string(function) + " does not use";
    }
    return "result of an unknown function";
}

// 1 for every COM_ function and for SetRxEvent, 0 for all others, unknown names included; e.g.
// success_code("COM_Write") is 1 and success_code("OrvelDebit") is 0.
int success_code(std::string_view function) { return function.starts_with("COM_") || function == "SetRxEvent" ? 1 : 0; }

// One row per function and code, in kTable order; a shared list appears once under each function
// that uses it, so kTwoPhase's five codes show up under both OrvelSetStatus and OrvelSwrPrt.
std::vector<ResultMeaning> result_meaning_table() {
    std::vector<ResultMeaning> table;
    for (const auto& entry : kTable) {
        for (const auto& meaning : entry.meanings) table.push_back({entry.function, meaning.code, meaning.text});
    }
    return table;
}

}  // namespace trace
