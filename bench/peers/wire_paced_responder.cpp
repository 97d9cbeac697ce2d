// One epoll loop over every master side, with the replies due in a queue
// ordered by their time.
#include "wire_paced_responder.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <queue>

namespace bench {
namespace {

// Each request frame ends with this byte; a reply is looked up only once it arrives, and the frame
// looked up includes it.
constexpr std::uint8_t kTerminator = 0x03;
using Clock = std::chrono::steady_clock;

}  // namespace

// `lines_` and `wake_` are both set before the thread starts, because `serve()` reads them from
// its first line on.
WirePacedResponder::WirePacedResponder(int readers, unsigned baud, Replies replies)
    : lines_(static_cast<std::size_t>(readers)), baud_(baud), replies_(std::move(replies)) {
    for (auto& line : lines_) line.pty = std::make_unique<sim::PtyMaster>();
    wake_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
}

// Writing to the eventfd makes `serve()` return. `wake_` is closed only after `join()`, so the
// loop never waits on a descriptor that has already been closed.
WirePacedResponder::~WirePacedResponder() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
    thread_.join();
    close(wake_);
}

void WirePacedResponder::serve() {
    // Replies leave when due, not up to the default 50 us of timer slack later.
    prctl(PR_SET_TIMERSLACK, 1UL);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    // Each epoll entry's `u64` is its id. Ids 0..size-1 are line indices, size is the wake eventfd
    // and size+1 is the timer, so no two entries share an id.
    const std::size_t kWake = lines_.size();
    const std::size_t kTimer = lines_.size() + 1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWake;
    epoll_ctl(ep, EPOLL_CTL_ADD, wake_, &ev);
    ev.data.u64 = kTimer;
    epoll_ctl(ep, EPOLL_CTL_ADD, timer, &ev);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, lines_[i].pty->fd(), &ev);
    }
    struct Due {
        Clock::time_point at;
        std::size_t line;
        const Frame* reply;
        bool operator>(const Due& other) const { return at > other.at; }
    };
    // `std::greater` over `Due::operator>` puts the earliest due time on top.
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
    // Room for every registered descriptor at once: all lines, the wake eventfd and the timer.
    std::vector<epoll_event> events(lines_.size() + 2);
    std::vector<std::uint8_t> chunk(512);
    for (;;) {
        // The timer fires at the next reply's time (steady_clock is CLOCK_MONOTONIC).
        itimerspec next{};
        // The due time is set as an absolute `CLOCK_MONOTONIC` time. An all-zero `itimerspec`
        // disarms the timer, so a due time of exactly 0 is raised to 1 ns to keep it armed. An
        // empty queue leaves `next` at zero, which disarms the timer.
        if (!due.empty()) {
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(due.top().at.time_since_epoch()).count();
            next.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            next.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            if (next.it_value.tv_sec == 0 && next.it_value.tv_nsec == 0) next.it_value.tv_nsec = 1;
        }
        timerfd_settime(timer, TFD_TIMER_ABSTIME, &next, nullptr);
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events[static_cast<std::size_t>(k)].data.u64;
            if (i == kWake) {
                close(timer);
                close(ep);
                return;
            }
            // Reading the expiration count clears the timer's readiness. Replies that are due are
            // sent after this loop, at the `Clock::now()` check.
            if (i == kTimer) {
                std::uint64_t expirations = 0;
                [[maybe_unused]] auto r = read(timer, &expirations, sizeof expirations);
                continue;
            }
            Line& line = lines_[i];
            // Reads until `read` returns 0 or less (nothing left on the non-blocking master), so
            // every byte waiting now is parsed in this pass.
            for (;;) {
                const ssize_t got = read(line.pty->fd(), chunk.data(), chunk.size());
                if (got <= 0) break;
                for (ssize_t b = 0; b < got; ++b) {
                    line.pending.push_back(static_cast<char>(chunk[static_cast<std::size_t>(b)]));
                    if (chunk[static_cast<std::size_t>(b)] != kTerminator) continue;
                    // `pending` holds every byte since the previous terminator, so the whole frame
                    // text is the key. It is cleared whether or not the frame is known.
                    const auto found = replies_.find(line.pending);
                    line.pending.clear();
                    if (found == replies_.end()) continue;  // unknown frames go unanswered
                    // At 10 bits a byte, one byte takes 1e10/baud ns. For example, at 9600 baud a
                    // byte takes 1'041'666 ns, so a 14-byte reply is due about 14.58 ms after its
                    // request's terminator.
                    const auto wire = std::chrono::nanoseconds(10'000'000'000LL / baud_) *
                                      static_cast<long long>(found->second.size());
                    // The reply is kept as a pointer into `replies_`. It stays valid because
                    // `replies_` is only read after the constructor.
                    due.push({Clock::now() + wire, i, &found->second});
                }
            }
        }
        const auto now = Clock::now();
        // Sends every reply whose time has come, earliest first, each as a single `write` call.
        while (!due.empty() && due.top().at <= now) {
            const Due d = due.top();
            due.pop();
            [[maybe_unused]] auto w = write(lines_[d.line].pty->fd(), d.reply->data(), d.reply->size());
        }
    }
}

}  // namespace bench
