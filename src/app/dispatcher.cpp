/*
 * Holds the table of page commands and carries a call from its name to its answer.
 * `dispatch_command` looks the name up; `run_command` checks the row's states, decodes the
 * arguments and runs the row's body in place, on the waiting caller's thread or on the executor. A
 * body unpacks arguments and states and hands them to its command. Success and refusal both come
 * back as an `Answer`; an outcome without one means that a job did not complete, and the row's
 * `join_failure` words it. The table is built once and then only read.
 */
#include "src/app/dispatcher.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "src/app/app_states.hpp"
#include "src/app/core_commands.hpp"
#include "src/app/family_commands.hpp"
#include "src/app/house_commands.hpp"
#include "src/app/local_store_commands.hpp"
#include "src/app/mail_commands.hpp"
#include "src/app/module_commands.hpp"
#include "src/app/records_commands.hpp"
#include "src/app/routing_commands.hpp"
#include "src/app/setup.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/base/write_gate.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/house/transport_monitor.hpp"
#include "src/modules/module_host.hpp"
#include "src/records/records_archive.hpp"

namespace tolva::app {

using channel::TwinLocal;
using core_setup::CoreSetup;
using house::HouseTransport;
using modules::Modules;
using modules::tolva_modules_list;
using records::RecordsArchive;

namespace {

using shell::ArgKind;
using shell::ArgSpec;

// The refusal of most House rows for a window other than the main window.
constexpr std::string_view kHouseWindowRefusal = "This command is available only in the main Tolva window.";

Answer reject_text(std::string text) { return Answer::reject(Json(std::move(text))); }

Json error_object(std::string text) { return Json{{"error", std::move(text)}, {"ok", false}}; }

// ------------------------------------------------------------------------------------------------
// Answers shared by groups of rows

// The connection state a House failure shows.
house::ConnState conn_of_failure(house::HouseErrorKind kind) {
  using K = house::HouseErrorKind;
  using C = house::ConnState;
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added. The return after the switch covers a value outside the enumerators.
  switch (kind) {
    case K::Offline: return C::Offline;
    case K::FakeHouse: return C::FakeHouse;
    case K::Revoked: return C::Revoked;
    case K::RepairRequired: return C::RepairRequired;
    case K::Refused:
    case K::Protocol:
    case K::Local: return C::Degraded;
  }
  return C::Degraded;
}

// Initialised with this file's other globals, while the table that copies it is built on first
// use. `command_table` must therefore not be called from a static initialiser of another file,
// which could run before this one.
const Answer kRoutingWindowRefusal = Answer::reject(routing::routing_error_json(routing::owner_window_required()));

Answer routing_join_failure(const CommandContext&, const base::JoinError&) {
  return Answer::reject(routing::routing_error_json(routing::routing_job_failed()));
}

// Resolves where the routing rows reject: the page gets a House failure as an ordinary answer with
// "ok" false, even when the job itself broke.
Answer house_join_failure(const CommandContext&, const base::JoinError& error) {
  return Answer::resolve(house_job_failure(error));
}

// The returned function owns its text, because it stays in the table long after the builder's
// strings are gone. It copies the text for each answer, so one row can fail many times.
std::function<Answer(const CommandContext&, const base::JoinError&)> rejects(std::string text) {
  return [text = std::move(text)](const CommandContext&, const base::JoinError&) { return reject_text(text); };
}

Answer rejects_description(const CommandContext&, const base::JoinError& error) { return reject_text(error.message); }

// A failed Transmit job: an outgoing action is refused as such; a read counts as the read error
// TRANSMIT_LOCAL_GMAIL_UNAVAILABLE.
Answer transmit_join_failure(const CommandContext& ctx, const base::JoinError&) {
  // The mail body works on a copy of the request, so the arguments still hold it after a failure.
  // For example, {"action": "outgoing_x"} gets the outgoing refusal, while {"action": "x"}, an
  // action that is not a string and a request that is not an object all get the read error.
  const Json* request = nullptr;
  if (auto it = ctx.args.find("request"); it != ctx.args.end()) request = &*it;
  if (request && request->is_object()) {
    auto action = request->find("action");
    if (action != request->end() && action->is_string() && action->get<std::string>().starts_with("outgoing_")) {
      return reject_text("TRANSMIT_OUTGOING_NATIVE_UNAVAILABLE");
    }
  }
  return reject_text("TRANSMIT_LOCAL_GMAIL_UNAVAILABLE");
}

// ------------------------------------------------------------------------------------------------
// Bodies of this layer

// The stop route: none on this platform build.
Result<Json> brask_kill_job() { return fail("Local stop route requires Linux systemd."); }

// Two layers of failure are told apart here. An empty `done` means that the job did not complete
// and is passed on for `join_failure`; an empty `*done` means that the job ran and refused, and
// its text is the rejection. On this build the job always refuses.
Outcome brask_kill_body(CommandContext& ctx) {
  auto done = ctx.run_job([] { return brask_kill_job(); });
  if (!done) return propagate(done);
  if (!*done) return reject_text(done->error());
  return Answer::resolve(**done);
}

Outcome brask_kill_ready_body(CommandContext&) { return Answer::resolve(false); }

// The module list: the registry's listing under the `Modules` lock, as one job; the host's own text
// (a registry that did not open, a poisoned lock) is the rejection.
Outcome modules_list_body(CommandContext& ctx) {
  // The job gets its own copy of the handle, so it does not depend on the registry's reference or
  // on this context.
  Modules modules = *ctx.state<Modules>();
  auto done = ctx.run_job([modules]() mutable { return tolva_modules_list(modules); });
  if (!done) return propagate(done);
  if (!*done) return reject_text(done->error());
  return Answer::resolve(std::move(**done));
}

// Captures the application and not the context, so the emitter stays usable after `ctx` is gone.
// The application itself must outlive it.
CoreEventEmitter emitter_of(CommandContext& ctx) {
  return [&app = ctx.app](std::string_view event, const Json& payload) { app.backend().emit(event, payload); };
}

// The row declares `module_id`, but the arguments are read as `moduleId`, so a renamed argument
// has to change in both places. Indexing with [] is for required members only: on a missing one it
// would insert null, and the conversion to a string would then throw.
Outcome module_transition_body(CommandContext& ctx) {
  return module_transition_command(ctx.args["moduleId"].get<std::string>(), ctx.args["state"].get<std::string>(),
                                   *ctx.state<Modules>(), ctx.executor, emitter_of(ctx));
}

// A missing request becomes null and is still passed on, so the command itself decides how to
// answer it. The other bodies that take a request do the same.
Outcome weather_body(CommandContext& ctx) {
  auto it = ctx.args.find("request");
  return weather_command(it == ctx.args.end() ? Json() : *it, *ctx.state<Modules>(), ctx.executor, emitter_of(ctx));
}

Outcome core_request_body(CommandContext& ctx) {
  auto it = ctx.args.find("request");
  return tolva_core_request(it == ctx.args.end() ? Json() : *it, *ctx.state<CoreSetup>(),
                            *ctx.state<Modules>(), ctx.executor, emitter_of(ctx));
}

Outcome records_list_body(CommandContext& ctx) {
  // Stays empty when the caller gave no `after`, so the command can tell that from an empty
  // string.
  std::optional<std::string> after;
  if (auto it = ctx.args.find("after"); it != ctx.args.end()) after = it->get<std::string>();
  return tolva_local_records_list(ctx.args["limit"].get<std::uint64_t>(), after,
                                  *ctx.state<RecordsArchive>(), ctx.executor);
}

Outcome records_catalog_body(CommandContext& ctx) {
  return tolva_local_records_catalog(*ctx.state<RecordsArchive>(), ctx.executor);
}

Outcome records_read_body(CommandContext& ctx) {
  return tolva_local_records_read(ctx.args["conversationId"].get<std::string>(),
                                  ctx.args["offset"].get<std::uint64_t>(), ctx.args["limit"].get<std::uint64_t>(),
                                  *ctx.state<RecordsArchive>(), ctx.executor);
}

Outcome family_body(CommandContext& ctx) {
  auto it = ctx.args.find("request");
  return tolva_family(it == ctx.args.end() ? Json() : *it, *ctx.state<House>(), *ctx.state<RoutingHandle>(),
                      *ctx.state<Family>(), ctx.executor);
}

// The mail rows: one call over the mail states; each body answers every outcome itself.
MailCall mail_call(CommandContext& ctx) {
  // The values are matched by position, so their order must follow the fields of `MailCall`. The
  // epoch and the House client go in as shared handles, which means that a mail call sees a window
  // being destroyed while it runs.
  return MailCall{ctx.app,
                  ctx.window,
                  ctx.executor,
                  ctx.state<GmailStartup>(),
                  ctx.state<MailSession>(),
                  *ctx.state<CoreSetup>(),
                  ctx.state<MailWindowEpoch>()->epoch,
                  ctx.state<House>()->client,
                  std::string(build_channel())};
}

Outcome transmit_body(CommandContext& ctx) {
  auto it = ctx.args.find("request");
  return tolva_transmit(mail_call(ctx), it == ctx.args.end() ? Json() : *it);
}

Outcome gmail_body(CommandContext& ctx) {
  auto it = ctx.args.find("request");
  return tolva_gmail(mail_call(ctx), it == ctx.args.end() ? Json() : *it);
}

Outcome onboarding_body(CommandContext& ctx) {
  auto it = ctx.args.find("request");
  return tolva_onboarding(it == ctx.args.end() ? Json() : *it, *ctx.state<House>(), ctx.executor);
}

Outcome local_profile_body(CommandContext& ctx) {
  auto it = ctx.args.find("request");
  return tolva_local_profile(it == ctx.args.end() ? Json() : *it, *ctx.state<House>(), ctx.executor);
}

Outcome owner_display_name_body(CommandContext& ctx) { return tolva_owner_display_name(ctx.executor); }

// The proposal id is optional, and a missing one reaches the script as null. {"ok": true} says
// only that the window took the script, not that a proposal was found and focused. When the script
// cannot be handed over, the rejection carries null and no text.
Outcome open_mirell_approval_body(CommandContext& ctx) {
  auto it = ctx.args.find("proposalId");
  const Json id = it == ctx.args.end() ? Json(nullptr) : *it;
  if (!ctx.app.backend().eval(ctx.window, focus_proposal_script(id))) return Answer::reject(Json(nullptr));
  return Answer::resolve(Json{{"ok", true}});
}

// ------------------------------------------------------------------------------------------------
// The House rows: each body hands its decoded arguments and states to its command in house_commands.hpp.
// The shell's decoding has already checked every member's presence and kind.

HouseHandle house_of(const CommandContext& ctx) { return ctx.state<House>()->client; }

// Falls back to an empty string for a missing member or another kind, so it cannot throw. Where
// the difference between missing and empty matters, use `optional_string_arg`.
std::string string_arg(const CommandContext& ctx, const char* member) {
  auto it = ctx.args.find(member);
  return it != ctx.args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optional_string_arg(const CommandContext& ctx, const char* member) {
  auto it = ctx.args.find(member);
  if (it == ctx.args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Returns no value for a missing member, so a caller can tell that from a given 0: `before` relies
// on this.
std::optional<std::uint64_t> optional_u64_arg(const CommandContext& ctx, const char* member) {
  auto it = ctx.args.find(member);
  // Decoding accepted it as a non-negative integer, which the reader may hold as either integer kind.
  if (it == ctx.args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The 0 is a fallback for required members, which decoding has already made sure of; an optional
// number should not be read through here, because its absence would look like 0.
std::uint64_t u64_arg(const CommandContext& ctx, const char* member) { return optional_u64_arg(ctx, member).value_or(0); }

// Anything but a real true counts as false, so an `approve` that is missing or of another kind can
// never turn into an approval.
bool bool_arg(const CommandContext& ctx, const char* member) {
  auto it = ctx.args.find(member);
  return it != ctx.args.end() && it->is_boolean() && it->get<bool>();
}

// Takes a member of any kind as it is. The command that receives it has to check its shape, as
// decoding does not look inside a `Value`.
Json value_arg(const CommandContext& ctx, const char* member) {
  auto it = ctx.args.find(member);
  return it == ctx.args.end() ? Json(nullptr) : *it;
}

Outcome app_state_body(CommandContext& ctx) { return app_state_command(house_of(ctx), ctx.executor); }

Outcome ask_house_body(CommandContext& ctx) {
  return ask_house_command(string_arg(ctx, "url"), house_of(ctx), *ctx.state<CoreSetup>(),
                           ctx.state<HouseTransport>()->state, ctx.executor);
}

// Pairing is handed more state than the other House rows: the transport's state and the local
// twin's shared part go along with the client and the setup. The row must list all four, since
// `run_command` checks only what is listed there.
Outcome pair_body(CommandContext& ctx) {
  return pair_command(string_arg(ctx, "url"), string_arg(ctx, "fingerprint"), house_of(ctx),
                      *ctx.state<CoreSetup>(), ctx.state<HouseTransport>()->state, ctx.state<TwinLocal>()->shared,
                      ctx.executor);
}

Outcome poll_pairing_body(CommandContext& ctx) {
  return poll_pairing_command(house_of(ctx), *ctx.state<CoreSetup>(), ctx.executor);
}

Outcome house_brain_body(CommandContext& ctx) { return house_brain_command(house_of(ctx), ctx.executor); }

Outcome poll_body(CommandContext& ctx) {
  return poll_command(u64_arg(ctx, "since"), house_of(ctx), ctx.executor);
}

// `before` is passed on as an optional, so a call without it stays distinct from one that asks for
// the page before 0. `limit` is declared as U16 in the row and only widened here.
Outcome thread_page_body(CommandContext& ctx) {
  return thread_page_command(string_arg(ctx, "threadId"), optional_u64_arg(ctx, "before"),
                             u64_arg(ctx, "limit"), house_of(ctx), ctx.executor);
}

Outcome workspace_snapshot_body(CommandContext& ctx) {
  return workspace_snapshot_command(house_of(ctx), ctx.executor);
}

Outcome open_ulmar_approval_body(CommandContext& ctx) {
  return open_ulmar_approval_command(house_of(ctx), ctx.executor);
}

Outcome save_draft_body(CommandContext& ctx) {
  return save_draft_command(string_arg(ctx, "text"), house_of(ctx), ctx.executor);
}

Outcome discard_draft_body(CommandContext& ctx) {
  return discard_draft_command(string_arg(ctx, "draftId"), house_of(ctx), ctx.executor);
}

Outcome approval_state_body(CommandContext& ctx) {
  return approval_state_command(house_of(ctx), ctx.executor);
}

// The note and the route token stay optional all the way, so a note left out and an empty note
// reach the command as different things.
Outcome approval_decide_body(CommandContext& ctx) {
  return approval_decide_command(value_arg(ctx, "proposal"), bool_arg(ctx, "approve"),
                                 optional_string_arg(ctx, "papaNote"), optional_string_arg(ctx, "routeToken"),
                                 house_of(ctx), ctx.executor);
}

// ------------------------------------------------------------------------------------------------
// The table

// Every routing row may change the routing stores, and all but the state and turn status reads the House's
// record.
CommandRow routing_row(std::string name) {
  // The body copies the name before the row takes it by move below. Building the body inside the
  // braces after that move would leave it with a moved-from name, and the calls could not be told
  // apart by the routing command.
  CommandBody body = [name](CommandContext& ctx) -> Outcome {
    return forward_routing_command(name, ctx.window, value_arg(ctx, "input"), *ctx.state<House>(),
                                   *ctx.state<RoutingHandle>(), ctx.executor);
  };
  return CommandRow{std::move(name),
                    RowEffect::Changes,
                    {needs<House>("House"), needs<RoutingHandle>("Routing")},
                    {{"input", ArgKind::Value}},
                    false,
                    kRoutingWindowRefusal,
                    routing_join_failure,
                    std::move(body)};
}

// The refusal for another window is resolved, not rejected, so the page handles it like any other
// House answer. A row passes its own refusal text only where the common one does not fit.
CommandRow house_row(std::string name, RowEffect effect, std::vector<StateNeed> states, std::vector<ArgSpec> args,
                     CommandBody body, std::string_view refusal = kHouseWindowRefusal) {
  return CommandRow{std::move(name),
                    effect,
                    std::move(states),
                    std::move(args),
                    false,
                    Answer::resolve(error_answer(refusal)),
                    house_join_failure,
                    std::move(body)};
}

// For rows whose failures are plain rejected texts. `refusal` answers another window before the
// body runs, `join_text` a job that did not complete; what the command itself refuses comes from
// the body and uses neither.
CommandRow text_row(std::string name, RowEffect effect, std::vector<StateNeed> states, std::vector<ArgSpec> args,
                    std::string refusal, std::string join_text, CommandBody body) {
  return CommandRow{std::move(name),
                    effect,
                    std::move(states),
                    std::move(args),
                    false,
                    reject_text(std::move(refusal)),
                    rejects(std::move(join_text)),
                    std::move(body)};
}

// Rows whose window refusal and failed job fit one pattern go through a helper, the others are
// spelled out. A row must list each state its body reads, because the body dereferences it without
// a check, and its effect decides whether a waiting caller's change has to be admitted first.
std::vector<CommandRow> build_table() {
  const std::vector<ArgSpec> request = {{"request", ArgKind::Value}};
  const std::string modules_refusal = "Modules are available only in the main Tolva window.";
  const std::string records_refusal = "RECORDS is available only in the main Tolva window.";
  // A function and not a shared value, so that every row gets a need of its own to move from.
  auto house = [] { return needs<House>("House"); };
  auto mail_states = [] {
    return std::vector<StateNeed>{needs<GmailStartup>("Gmail"), needs<MailSession>("MailSession"),
                                  needs<CoreSetup>("CoreSetup"), needs<MailWindowEpoch>("MailWindowEpoch"),
                                  needs<House>("House")};
  };

  std::vector<CommandRow> rows;
  // These differ only in name, which is also what the body passes on to tell the commands apart.
  for (const char* name : {"tolva_routing_state_get", "tolva_routing_consent_set", "tolva_routing_consent_revoke",
                           "tolva_turn_send", "tolva_turn_status_get", "tolva_brain_rotate", "tolva_session_end"}) {
    rows.push_back(routing_row(name));
  }
  // Spelled out because it mixes both styles: another window gets a resolved error object, but a
  // job that did not complete is rejected with a text.
  rows.push_back(CommandRow{"tolva_core_request",
                            RowEffect::Changes,
                            {needs<CoreSetup>("CoreSetup"), needs<Modules>("Modules")},
                            request,
                            false,
                            Answer::resolve(error_object("CORE_OWNER_WINDOW_REQUIRED")),
                            rejects("CORE_REQUEST_FAILED"),
                            core_request_body});
  rows.push_back(text_row("tolva_onboarding", RowEffect::Changes, {house()}, request,
                          "ONBOARDING_OWNER_WINDOW_REQUIRED", "ONBOARDING_REQUEST_FAILED", onboarding_body));
  rows.push_back(text_row("tolva_local_profile", RowEffect::Changes, {house()}, request,
                          "LOCAL_PROFILE_OWNER_WINDOW_REQUIRED", "LOCAL_PROFILE_REQUEST_FAILED", local_profile_body));
  // The family store, and the House's record of the mail work it plans, approves, dispatches or cancels.
  rows.push_back(text_row("tolva_family", RowEffect::Changes,
                          {house(), needs<RoutingHandle>("Routing"), needs<Family>("Family"),
                           needs<TwinLocal>("TwinLocal")},
                          request, "FAMILY_OWNER_WINDOW_REQUIRED", "FAMILY_REQUEST_FAILED", family_body));
  rows.push_back(text_row("tolva_owner_display_name", RowEffect::Reads, {}, {},
                          "The owner name is available only in the main Tolva window.", "Owner name read failed.",
                          owner_display_name_body));
  rows.push_back(text_row("tolva_weather", RowEffect::Changes, {needs<Modules>("Modules")}, request,
                          "Weather is available only in the main Tolva window.", "Weather service request failed.",
                          weather_body));
  rows.push_back(text_row("tolva_modules_list", RowEffect::Reads, {needs<Modules>("Modules")}, {}, modules_refusal,
                          "Module registry request failed.", modules_list_body));
  rows.push_back(text_row("tolva_module_transition", RowEffect::Changes, {needs<Modules>("Modules")},
                          {{"module_id", ArgKind::String}, {"state", ArgKind::String}}, modules_refusal,
                          "Module transition failed.", module_transition_body));
  // The third member marks an argument that may be left out, so `after` can be missing while
  // `limit` cannot.
  rows.push_back(text_row("tolva_local_records_list", RowEffect::Reads, {needs<RecordsArchive>("RecordsArchive")},
                          {{"limit", ArgKind::U64}, {"after", ArgKind::String, true}}, records_refusal,
                          "RECORDS index read failed.", records_list_body));
  rows.push_back(text_row("tolva_local_records_catalog", RowEffect::Reads, {needs<RecordsArchive>("RecordsArchive")},
                          {}, records_refusal, "Record read failed.", records_catalog_body));
  rows.push_back(text_row("tolva_local_records_read", RowEffect::Reads, {needs<RecordsArchive>("RecordsArchive")},
                          {{"conversation_id", ArgKind::String}, {"offset", ArgKind::U64}, {"limit", ArgKind::U64}},
                          records_refusal, "Record read failed.", records_read_body));
  rows.push_back(text_row("tolva_gmail", RowEffect::Changes, mail_states(), request,
                          "Gmail setup is available only in the main Tolva window.",
                          "Gmail request could not be completed.", gmail_body));
  // Spelled out for its `join_failure`, which has to look at the request's action before it can
  // choose the text.
  rows.push_back(CommandRow{"tolva_transmit", RowEffect::Changes, mail_states(), request, false,
                            reject_text("TRANSMIT_MAIN_WINDOW_REQUIRED"), transmit_join_failure,
                            transmit_body});

  rows.push_back(house_row("app_state", RowEffect::Reads, {house()}, {}, app_state_body));
  // Only asks who answers at the local House address.
  rows.push_back(house_row("ask_house", RowEffect::Reads,
                           {house(), needs<CoreSetup>("CoreSetup"),
                            needs<HouseTransport>("HouseTransport")},
                           {{"url", ArgKind::String}}, ask_house_body));
  // The House records the pairing request; the pin and the device record are stored here.
  rows.push_back(house_row("pair", RowEffect::Changes,
                           {house(), needs<CoreSetup>("CoreSetup"),
                            needs<HouseTransport>("HouseTransport"), needs<TwinLocal>("TwinLocal")},
                           {{"url", ArgKind::String}, {"fingerprint", ArgKind::String}}, pair_body));
  rows.push_back(house_row("poll_pairing", RowEffect::Changes, {house(), needs<CoreSetup>("CoreSetup")}, {},
                           poll_pairing_body));
  rows.push_back(house_row("house_brain", RowEffect::Reads, {house()}, {}, house_brain_body,
                           "Brain view unavailable in this window."));
  rows.push_back(house_row("poll", RowEffect::Reads, {house()}, {{"since", ArgKind::U64}}, poll_body));
  rows.push_back(house_row("thread_page", RowEffect::Reads, {house()},
                           {{"thread_id", ArgKind::String}, {"before", ArgKind::U64, true}, {"limit", ArgKind::U16}},
                           thread_page_body));
  rows.push_back(house_row("workspace_snapshot", RowEffect::Reads, {house()}, {}, workspace_snapshot_body));
  // The approval program's hand-over and the proposal focus store nothing.
  rows.push_back(house_row("open_ulmar_approval", RowEffect::Reads, {house()}, {}, open_ulmar_approval_body));
  // Needs no registered state, because it only hands a script to the window. `rejects_description`
  // would pass on the job's own message.
  rows.push_back(CommandRow{"open_mirell_approval",
                            RowEffect::Reads,
                            {},
                            {{"proposal_id", ArgKind::String, true}},
                            false,
                            Answer::resolve(error_object("Only the main Tolva window may open the approval surface.")),
                            rejects_description,
                            open_mirell_approval_body});
  rows.push_back(house_row("save_draft", RowEffect::Changes, {house()}, {{"text", ArgKind::String}}, save_draft_body));
  rows.push_back(house_row("discard_draft", RowEffect::Changes, {house()}, {{"draft_id", ArgKind::String}},
                           discard_draft_body));
  rows.push_back(house_row("approval_state", RowEffect::Reads, {house()}, {}, approval_state_body,
                           "Approval queue is unavailable in this window."));
  // Writes nothing here, but the House records the decision: a call is waited for, or answered 503 without
  // the decision sent, exactly as a store's write is.
  rows.push_back(house_row("approval_decide", RowEffect::Changes, {house()},
                           {{"proposal", ArgKind::Value},
                            {"approve", ArgKind::Bool},
                            {"papa_note", ArgKind::String, true},
                            {"route_token", ArgKind::String, true}},
                           approval_decide_body, "Decision refused outside the main app."));
  // Counts as a read because its job changes nothing, so it runs without being admitted as a
  // change.
  rows.push_back(CommandRow{"brask_kill", RowEffect::Reads, {}, {}, false,
                            reject_text("Owner stop is available only in the main window."), rejects_description,
                            brask_kill_body});
  // The one synchronous row. That path has no window check, so other windows get false from the
  // body as well.
  rows.push_back(CommandRow{"brask_kill_ready", RowEffect::Reads, {}, {}, true, Answer::resolve(false),
                            rejects_description, brask_kill_ready_body});
  return rows;
}

void answer(const shell::Responder& responder, const Answer& a) {
  if (a.resolved) {
    responder.resolve(a.value);
  } else {
    responder.reject(a.value);
  }
}

// The common body of the asynchronous rows: the window check, then the row's body and its join answer.
void run_async_body(const CommandRow& row, CommandContext& ctx, const shell::Responder& responder) {
  // Checked before the body, so a call from another window starts no job and reads no state. Its
  // arguments have been decoded by then, which means that a malformed call is rejected for that
  // first.
  if (ctx.window != kMainWindow) {
    answer(responder, row.window_refusal);
    return;
  }
  auto outcome = row.body(ctx);
  // Only a job that did not complete ends up in `join_failure`. A refusal by the command is
  // already an `Answer` here and passes through unchanged.
  answer(responder, outcome ? *outcome : row.join_failure(ctx, outcome.error()));
}

}  // namespace

Json conn_state_json(house::ConnState state) { return Json(std::string(house::conn_state_name(state))); }

// The connection state is derived from the kind of error, so the page can update its indicator
// from the same answer. A local error, for example, shows the connection as degraded.
Json house_error_text(const house::HouseError& error) {
  return Json{{"conn", conn_state_json(conn_of_failure(error.kind))}, {"error", error.display()}, {"ok", false}};
}

Json house_lock_failure() {
  return Json{{"code", "LOCAL_STATE_POISONED"},
              {"error", "Native routing state is held. Your draft stays here."},
              {"ok", false}};
}

Json house_job_failure(const base::JoinError& error) { return error_object(error.message); }

// The first half makes the script do nothing in a page that has not installed the function yet.
// The id goes through `js_literal` because it comes from the caller and must stay one literal
// inside the script.
std::string focus_proposal_script(const Json& proposal_id) {
  return "window.__focusProposal && window.__focusProposal(" + shell::js_literal(proposal_id) + ")";
}

// Built by the first caller; the language makes later and concurrent callers wait for that one
// table. It is never changed afterwards, so the row pointers from `find_command` stay valid until
// the program ends.
const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> table = build_table();
  return table;
}

// The name must match exactly. With two rows of one name the first would win and the second never
// run, so names have to be unique.
const CommandRow* find_command(std::string_view name) {
  const auto& table = command_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandRow& r) { return r.name == name; });
  return it == table.end() ? nullptr : &*it;
}

void run_command(const CommandRow& row, shell::App& app, shell::Call call, base::Executor& executor) {
  // Comes before decoding and before the body, which dereferences its states unchecked. The first
  // missing state, in the row's order, is the one reported.
  for (const auto& need : row.states) {
    if (!need.present(app.states())) {
      call.responder.reject(Json("Command " + row.name + " needs the state " + need.name + ", which is not registered"));
      return;
    }
  }
  auto args = shell::decode_arguments(row.name, row.args, call.args);
  if (!args) {
    call.responder.reject(Json(args.error()));
    return;
  }
  // Runs on the calling thread and returns only when the call is answered, so a synchronous body
  // must not block. No write gate is opened on this path.
  if (row.synchronous) {
    CommandContext ctx{app, call.window, std::move(*args), executor};
    auto outcome = row.body(ctx);
    answer(call.responder, outcome ? *outcome : row.join_failure(ctx, outcome.error()));
    return;
  }
  // A caller that only waits for the answer lends its thread to the body and its job: no hand-off.
  // Every row, the reading ones too, changes stores only while the call's write gate lets it.
  if (call.caller_waits) {
    // The window and the arguments are moved out of the call, but the responder and `may_write`
    // stay in it, because the lines below still use them.
    CommandContext ctx{app, std::move(call.window), std::move(*args), executor};
    // An empty function for reading rows, so nothing has to be admitted for them. A changing row
    // hands over the call's own `begin_change`.
    const std::function<bool()> admit = row.effect == RowEffect::Reads ? nullptr : std::move(call.begin_change);
    // The gate points into `call`, and the body below captures locals by reference. Both hold
    // because `call` is this function's own copy and the work runs here, before the function
    // returns.
    const base::WriteGateScope gate(&call.may_write);
    executor.run_here([&] { run_async_body(row, ctx, call.responder); }, admit);
    return;
  }
  // Shared with the body, so that a body no worker took can still be answered from what it was given.
  struct Input {
    std::string window;
    Json args;
  };
  // Either the job or the fallback below moves the content out, never both: the fallback runs only
  // when the job was not taken.
  auto input = std::make_shared<Input>(Input{std::move(call.window), std::move(*args)});
  // The row and the responder are copied, since this function returns before the body may have
  // run. The application and the executor are held by reference and must outlive the job.
  const bool taken = executor.spawn([row, &app, &executor, input, responder = call.responder,
                                     may_write = std::move(call.may_write)] {
    // Opened inside the job, so it covers the body where it really runs, and it points at the
    // job's own `may_write`.
    const base::WriteGateScope gate(&may_write);
    CommandContext ctx{app, std::move(input->window), std::move(input->args), executor};
    run_async_body(row, ctx, responder);
  });
  if (!taken) {
    // Rebuilds the context because a `join_failure` may read the arguments, as the one for
    // `tolva_transmit` does. Without this answer the page would wait forever.
    CommandContext ctx{app, std::move(input->window), std::move(input->args), executor};
    answer(call.responder, row.join_failure(ctx, base::JoinError{"job not started: no thread can run it"}));
  }
}

// False means that the name is not in the table; the call is then untouched, and the caller still
// has to answer it. True means that the call has been moved from and is answered here or by the
// job, possibly after this returns.
bool dispatch_command(shell::App& app, shell::Call& call) {
  const CommandRow* row = find_command(call.command);
  if (!row) return false;
  run_command(*row, app, std::move(call), base::global_executor());
  return true;
}

}  // namespace tolva::app
