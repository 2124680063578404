/*
 * Answers the page's mail requests by choosing a road, capturing the window epoch and session
 * generation the request starts with, and running the road as a blocking job with a gate built
 * over those values. An action with the outgoing prefix takes the outgoing path, and other
 * Transmit requests are treated as reads. A read does more once its job returns: the gate is run
 * again, then the clock is read, then the session is locked to either move it or compose the
 * answer. Gmail requests that change the connection move the session first and only then capture
 * it.
 */
#include "src/app/mail_commands.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "src/app/mail_gate.hpp"
#include "src/app/setup.hpp"
#include "src/gmail/dispatch.hpp"
#include "src/gmail/registration.hpp"
#include "src/outgoing/outgoing_dispatch.hpp"
#include "src/outgoing/outgoing_request.hpp"
#include "src/transmit/draft_actions.hpp"
#include "src/transmit/read_dispatch.hpp"
#include "src/transmit/request.hpp"

namespace tolva::app {

namespace {

using base::Json;

Answer reject_text(std::string_view text) { return Answer::reject(Json(std::string(text))); }

Answer answer_of(const Result<Json>& result) {
  if (!result) return reject_text(result.error());
  return Answer::resolve(*result);
}

// The request's "action" when it is a text; nothing else of the request is looked at.
std::optional<std::string> action_of(const Json& request) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find("action");
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The prefix is 9 characters long, so a bare "outgoing_" already counts. A request without a text
// action is not outgoing and is handled as a read.
bool is_outgoing_action(const Json& request) {
  auto action = action_of(request);
  return action && action->size() >= 9 && action->starts_with("outgoing_");
}

bool advances_session(const Json& request) {
  auto action = action_of(request);
  return action && (*action == "connect" || *action == "disconnect" || *action == "cancel");
}

// The session generation a request starts with, and the counter that mirrors it, read under the lock.
struct SessionStart {
  std::uint64_t generation = 0;
  // Lets the gate compare generations later by an atomic load, without taking the session lock.
  SharedCounter counter;
};

// Copies both values under one lock so that they belong together. The lock ends on return, before
// a gate built from them can run.
Result<SessionStart> read_session(MailSession& mail) {
  auto record = mail.record->lock();
  if (!record) return fail(kTransmitSessionUnavailable);
  return SessionStart{(*record)->generation, (*record)->shared_generation};
}

// Dereferences the running Gmail state, so callers must have refused a failed start-up before
// calling this.
base::MailWindowContext context_for(const MailCall& call, const SessionStart& session, std::uint64_t epoch) {
  return mail_window_context(OwnerGateSources{&call.app, call.window, call.epoch, epoch, session.counter,
                                              session.generation, call.house, call.channel, *call.gmail->running});
}

// A setup state that cannot be read counts as incomplete.
bool setup_complete_flag(const core_setup::CoreSetup& core) {
  auto complete = core_setup::setup_complete(core);
  return complete && *complete;
}

// The request check comes first, so a malformed request is refused whatever state Gmail is in.
// Setup is not tested here: the gate inside the context refuses while it is incomplete.
Answer transmit_outgoing(const MailCall& call, const Json& request, const MailRoads& roads) {
  if (roads.outgoing_check) {
    if (auto checked = roads.outgoing_check(request); !checked) return reject_text(checked.error());
  }
  if (!call.gmail->running) return reject_text(call.gmail->running.error());
  const std::uint64_t epoch = call.epoch->load(std::memory_order_acquire);
  auto session = read_session(*call.mail);
  if (!session) return reject_text(session.error());
  if (!roads.outgoing) return reject_text(kTransmitOutgoingUnavailable);
  auto context = context_for(call, *session, epoch);
  // The closure owns copies of the road, channel and request, so the views and references handed
  // to the road stay valid for the whole job.
  auto done = call.executor.run_blocking(
      [road = roads.outgoing, gmail = *call.gmail->running, channel = call.channel, request, context]() {
        return road(gmail, channel, request, context);
      });
  if (!done) return reject_text(kTransmitOutgoingUnavailable);
  return answer_of(*done);
}

// Refuses a clock set before 1970, so the count split into seconds and remainder below is never
// negative.
Result<std::chrono::nanoseconds> since_epoch(const base::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since < std::chrono::nanoseconds::zero()) return fail(kTransmitClockUnavailable);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since);
}

Answer transmit_read(const MailCall& call, const Json& request, const MailRoads& roads) {
  if (auto checked = transmit::validate_transmit_request(request); !checked) return reject_text(checked.error());
  if (!setup_complete_flag(call.core)) return reject_text(kTransmitSetupRequired);
  auto session = read_session(*call.mail);
  if (!session) return reject_text(session.error());
  if (!call.gmail->running) return reject_text(call.gmail->running.error());
  // Without a read dispatcher there is no read to fail: the answer is the unavailable one and the
  // session, which a Gmail setup in progress depends on, stays as it is.
  if (!roads.read) return reject_text(kTransmitLocalGmailUnavailable);
  const std::uint64_t epoch = call.epoch->load(std::memory_order_acquire);
  auto context = context_for(call, *session, epoch);

  auto done = call.executor.run_blocking(
      [road = roads.read, gmail = *call.gmail->running, channel = call.channel, copy = request, context]() {
        // Setup is passed as true because an incomplete one was refused above.
        return road(gmail, channel, kMainWindow, copy, true, context);
      });
  // Starts as a failure, so a job that did not finish goes through the same gate, clock and
  // session steps as a read that returned an error.
  Result<transmit::LocalGmailSnapshot> read = fail(kTransmitLocalGmailUnavailable);
  if (done) read = std::move(*done);

  // A read that comes back to a request the owner no longer holds is dropped, and moves nothing.
  if (auto refusal = base::check_owner_gate(*context.gate)) return reject_text(*refusal);
  // Read before the session is locked and before the read's own error is looked at: a clock
  // failure is answered first and leaves the session unmoved.
  auto now = since_epoch(call.clock);
  if (!now) return reject_text(now.error());

  // Held until the answer is composed, since the composition works on the record itself. The gate,
  // which takes the House lock, has already finished by now.
  auto record = call.mail->record->lock();
  if (!record) return reject_text(kTransmitSessionUnavailable);
  if (!read) {
    // Two reads failing together end the session once: the second finds it already moved. Without an
    // app registration nothing was read, so nothing the session holds is in doubt, and ending it would
    // only refuse the account panel's request that runs beside this one.
    const bool nothing_read = read.error() == gmail::kRegistrationNotConfigured;
    // With two reads started at generation 4, the first to fail moves the session off 4; the
    // second no longer finds 4 and leaves it alone.
    if (!nothing_read && (*record)->generation == session->generation) advance_mail_session(**record);
    return reject_text(read.error());
  }
  // Whole seconds and remainder are converted apart because a present-day nanosecond count is too
  // large for a double to hold exactly. For example, 1,500,000,000 ns gives 1 + 0.5 = 1.5.
  const double seconds = static_cast<double>(now->count() / 1'000'000'000) +
                         static_cast<double>(now->count() % 1'000'000'000) / 1'000'000'000.0;
  // Passes the generation the request started with next to the current record, which may have
  // moved while the job ran.
  auto composed =
      transmit::compose_transmit_read(**record, request, std::move(*read), session->generation, seconds, roads.drafts);
  return answer_of(composed);
}

}  // namespace

const MailRoads& build_mail_roads() {
  // Built once, on the first call, and kept until the process ends, so the returned reference can
  // be used as a default argument.
  static const MailRoads roads{
      .read = [](const gmail::SharedGmail& gmail, std::string_view, std::string_view window, const Json& request,
                 bool setup_complete, const base::MailWindowContext& context) {
        return transmit::dispatch_transmit_read(gmail, window, request, setup_complete, context);
      },
      .drafts = transmit::native_draft_actions(),
      .outgoing_check = [](const Json& request) { return outgoing::normalize_outgoing_request(request); },
      .outgoing = [](const gmail::SharedGmail& gmail, std::string_view, const Json& request,
                     const base::MailWindowContext& context) {
        return outgoing::dispatch_outgoing_request(gmail, request, context.gate);
      },
      .gmail = [](const gmail::SharedGmail& gmail, std::string_view, std::string_view window, const Json& request,
                  bool setup_complete, const base::MailWindowContext& context) {
        return gmail::dispatch_gmail_request(gmail, window, request, setup_complete, context.gate);
      },
  };
  return roads;
}

Answer tolva_transmit(const MailCall& call, const Json& request, const MailRoads& roads) {
  if (is_outgoing_action(request)) return transmit_outgoing(call, request, roads);
  return transmit_read(call, request, roads);
}

// The order matters: a connect, disconnect or cancel moves the session before its generation is
// captured. Captured earlier, the request's own advance would make its gate refuse it. Incomplete
// setup is not refused here but handed to the road as a flag.
Answer tolva_gmail(const MailCall& call, const Json& request, const MailRoads& roads) {
  const bool setup_complete = setup_complete_flag(call.core);
  if (advances_session(request)) {
    // The lock ends with this block, because read_session takes the same one again below.
    auto record = call.mail->record->lock();
    if (!record) return reject_text(kTransmitSessionUnavailable);
    advance_mail_session(**record);
  }
  if (!call.gmail->running) return reject_text(call.gmail->running.error());
  auto session = read_session(*call.mail);
  if (!session) return reject_text(session.error());
  const std::uint64_t epoch = call.epoch->load(std::memory_order_acquire);
  auto context = context_for(call, *session, epoch);
  if (!roads.gmail) return reject_text(kGmailJobFailed);
  auto done = call.executor.run_blocking([road = roads.gmail, gmail = *call.gmail->running, channel = call.channel,
                                          request, setup_complete, context]() {
    return road(gmail, channel, kMainWindow, request, setup_complete, context);
  });
  if (!done) return reject_text(kGmailJobFailed);
  return answer_of(*done);
}

}  // namespace tolva::app
