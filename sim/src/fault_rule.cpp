#include "sim/fault_rule.h"

#include <charconv>
#include <initializer_list>
#include <vector>

#include "sim/simulator.h"

namespace sim {

namespace {

// Bounds that keep a typing slip from meaning an hour-long stall.
constexpr unsigned long long kMaxDelayMs = 600'000;
constexpr unsigned long long kMaxPosition = 100'000;
constexpr unsigned long long kMaxTimes = 1'000'000;

// Joins the parts of a message. (Appending, rather than chains of operator+,
// also keeps GCC 12's false -Wrestrict alarm quiet in optimised builds.)
std::string join(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (auto part : parts) text.append(part);
    return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::optional<unsigned long long> parse_number(std::string_view text, int base, unsigned long long max) {
    unsigned long long value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || ec != std::errc{} || ptr != end || value > max) return std::nullopt;
    return value;
}

class Parser {
public:
    FaultRuleParse fail(std::string message) { return {std::nullopt, std::move(message)}; }

    // Fills `target` from the decimal argument `index` of args, if present.
    bool decimal(const std::vector<std::string_view>& args, std::size_t index, const char* what, unsigned long long max,
                 std::size_t& target) {
        if (index >= args.size()) return true;
        auto value = parse_number(args[index], 10, max);
        if (!value) {
            error_ =
                join({what, " must be a decimal number from 0 to ", std::to_string(max), ", not '", args[index], "'"});
            return false;
        }
        target = static_cast<std::size_t>(*value);
        return true;
    }

    std::optional<Fault> kind(std::string_view text) {
        auto args = split(text, ':');
        const std::string_view name = args.front();
        auto count_ok = [&](std::size_t least, std::size_t most) {
            const std::size_t given = args.size() - 1;
            if (given >= least && given <= most) return true;
            const std::string range =
                least == most ? std::to_string(least) : join({std::to_string(least), " to ", std::to_string(most)});
            error_ = join({"fault '", name, "' takes ", range, " arguments, not ", std::to_string(given)});
            return false;
        };
        auto delay = [&](Fault& fault) {
            std::size_t ms = 0;
            if (!decimal(args, 1, "the delay (ms)", kMaxDelayMs, ms)) return false;
            fault.delay = std::chrono::milliseconds(ms);
            return true;
        };
        Fault fault;
        if (name == "no-reply") {
            if (!count_ok(0, 0)) return std::nullopt;
            return Fault::no_reply();
        }
        if (name == "wrong-mac") {
            if (!count_ok(0, 0)) return std::nullopt;
            return Fault::wrong_mac();
        }
        if (name == "stall") {
            fault = Fault::stall_once(std::chrono::milliseconds(0));
            if (!count_ok(1, 2) || !delay(fault) || !decimal(args, 2, "the position", kMaxPosition, fault.position)) {
                return std::nullopt;
            }
            return fault;
        }
        if (name == "stall-twice") {
            fault = Fault::stall_twice(std::chrono::milliseconds(0));
            if (!count_ok(1, 3) || !delay(fault) ||
                !decimal(args, 2, "the first position", kMaxPosition, fault.position) ||
                !decimal(args, 3, "the second position", kMaxPosition, fault.position2)) {
                return std::nullopt;
            }
            return fault;
        }
        if (name == "cut") {
            fault = Fault::cut_reply();
            if (!count_ok(0, 1) || !decimal(args, 1, "the position", kMaxPosition, fault.position)) {
                return std::nullopt;
            }
            return fault;
        }
        if (name == "late") {
            fault = Fault::late_reply(std::chrono::milliseconds(0));
            if (!count_ok(1, 1) || !delay(fault)) return std::nullopt;
            return fault;
        }
        if (name == "status") {
            if (!count_ok(1, 1)) return std::nullopt;
            auto status = args[1].size() == 2 ? parse_number(args[1], 16, 0xFF) : std::nullopt;
            if (!status) {
                error_ = join({"the reader status must be two hex digits, not '", args[1], "'"});
                return std::nullopt;
            }
            return Fault::reader_status(static_cast<std::uint8_t>(*status));
        }
        if (name == "corrupt") {
            fault = Fault::corrupt_char();
            if (!count_ok(0, 2) || !decimal(args, 1, "the position", kMaxPosition, fault.position)) {
                return std::nullopt;
            }
            if (args.size() > 2) {
                const std::string_view c = args[2];
                if (c.size() != 1 || c[0] < 0x21 || c[0] > 0x7E) {
                    error_ = join({"the replacement must be one printable character, not '", c, "'"});
                    return std::nullopt;
                }
                fault.replacement = static_cast<std::uint8_t>(c[0]);
            }
            return fault;
        }
        error_ =
            join({"unknown fault '", name, "' (no-reply, stall, stall-twice, cut, status, wrong-mac, corrupt, late)"});
        return std::nullopt;
    }

    bool when(std::string_view text, FaultRule& rule) {
        if (text == "next") {
            rule.when = FaultRule::When::next;
            return true;
        }
        if (auto number = parse_number(text, 10, SIZE_MAX)) {
            if (*number == 0) {
                error_ = "exchanges are counted from 1";
                return false;
            }
            rule.when = FaultRule::When::exchange;
            rule.exchange = static_cast<std::size_t>(*number);
            return true;
        }
        rule.when = FaultRule::When::match;
        for (std::string_view field : split(text, ',')) {
            const auto eq = field.find('=');
            const std::string_view key = field.substr(0, eq);
            const std::string_view value = eq == std::string_view::npos ? std::string_view{} : field.substr(eq + 1);
            if (key == "times") {
                auto times = parse_number(value, 10, kMaxTimes);
                if (!times || *times == 0) {
                    error_ = join({"times must be a decimal number from 1 to ", std::to_string(kMaxTimes)});
                    return false;
                }
                rule.times = static_cast<int>(*times);
                continue;
            }
            std::optional<std::uint8_t>* target = key == "cmd"   ? &rule.match.reader_command
                                                  : key == "cla" ? &rule.match.cla
                                                  : key == "ins" ? &rule.match.ins
                                                                 : nullptr;
            if (!target) {
                error_ = join({"'", text, "' is not an exchange number, 'next' or cmd=HH,cla=HH,ins=HH,times=K"});
                return false;
            }
            auto byte = value.size() == 2 ? parse_number(value, 16, 0xFF) : std::nullopt;
            if (!byte) {
                error_ = join({key, " must be two hex digits, not '", value, "'"});
                return false;
            }
            *target = static_cast<std::uint8_t>(*byte);
        }
        return true;
    }

    std::string error_;
};

}  // namespace

FaultRuleParse parse_fault_rule(std::string_view text) {
    Parser parser;
    const auto at = text.find('@');
    auto fault = parser.kind(text.substr(0, at));
    if (!fault) return parser.fail(parser.error_);
    FaultRule rule;
    rule.fault = *fault;
    if (at != std::string_view::npos && !parser.when(text.substr(at + 1), rule)) return parser.fail(parser.error_);
    return {rule, {}};
}

void apply_fault_rule(Simulator& simulator, const FaultRule& rule) {
    switch (rule.when) {
        case FaultRule::When::next: simulator.inject(simulator.exchange_count() + 1, rule.fault); break;
        case FaultRule::When::exchange: simulator.inject(rule.exchange, rule.fault); break;
        case FaultRule::When::match: simulator.inject_on(rule.match, rule.fault, rule.times); break;
    }
}

}  // namespace sim
