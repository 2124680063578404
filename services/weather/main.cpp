// The weather service program: one request line on standard input, one reply line on standard output,
// until the input ends.
//
// It runs traced under the module supervision, which kills it at any stop, so it must never receive a
// signal: the broken-pipe signal is blocked (a write to a gone reader then fails with EPIPE and the
// program ends), sockets are written with MSG_NOSIGNAL, and nothing sets an alarm.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>

#include "services/weather/forecast_client.hpp"
#include "services/weather/weather.hpp"
#include "src/base/json.hpp"

namespace weather = tolva::constellation::weather;

namespace {

// Ignored and blocked: ignoring alone is not enough, because a traced process is still stopped for an
// ignored signal; a blocked one stays pending and is never delivered.
void keep_broken_pipe_quiet() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Takes a pending broken-pipe signal off the queue so it can never be delivered.
void discard_pending_broken_pipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec zero{};
  while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

enum class LineOutcome { line, ended, too_large };

class LineReader {
 public:
  // The next line, newline included, of at most weather::kLineLimit bytes.
  LineOutcome next(std::string& line) {
    for (;;) {
      const std::size_t newline = pending_.find('\n');
      if (newline != std::string::npos) {
        if (newline + 1 > weather::kLineLimit) return LineOutcome::too_large;
        line.assign(pending_, 0, newline + 1);
        pending_.erase(0, newline + 1);
        return LineOutcome::line;
      }
      if (pending_.size() > weather::kLineLimit) return LineOutcome::too_large;
      char piece[4'096];
      // Never hold more than one byte past the limit.
      const std::size_t want = std::min(sizeof piece, weather::kLineLimit + 1 - pending_.size());
      const ssize_t n = ::read(STDIN_FILENO, piece, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return LineOutcome::ended;
      // Input that ends inside a line is answered like a line that is too long.
      if (n == 0) return pending_.empty() ? LineOutcome::ended : LineOutcome::too_large;
      pending_.append(piece, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string pending_;
};

bool write_reply(const weather::OrderedJson& reply) {
  std::string line = tolva::base::compact_json(reply);
  line += '\n';
  struct stat st {};
  const bool socket = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISSOCK(st.st_mode);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = socket ? ::send(STDOUT_FILENO, rest.data(), rest.size(), MSG_NOSIGNAL)
                             : ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno == EPIPE) discard_pending_broken_pipe();
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

weather::OrderedJson error_reply(const std::string& text) {
  weather::OrderedJson reply = weather::OrderedJson::object();
  reply["error"] = text;
  return reply;
}

}  // namespace

int main() {
  keep_broken_pipe_quiet();
  weather::init_forecast_client();
  LineReader reader;
  std::string line;
  for (;;) {
    const LineOutcome outcome = reader.next(line);
    if (outcome == LineOutcome::ended) break;
    if (outcome == LineOutcome::too_large) {
      write_reply(error_reply("Weather request is too large."));
      break;
    }
    weather::OrderedJson reply;
    auto request = tolva::base::parse_json(line);
    if (!request) {
      reply = error_reply("Weather request not understood.");
    } else if (auto answer = weather::handle(*request); answer) {
      reply = std::move(*answer);
    } else {
      reply = error_reply(answer.error());
    }
    if (!write_reply(reply)) break;
  }
  return 0;
}
