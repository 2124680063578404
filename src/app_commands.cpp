/*
 * Answers the commands a page sends: a fixed table gives each command name its needed states,
 * argument shapes, refusal, failure form and body, and one runner takes a call through them.
 * dispatch_command looks the name up and run_command checks the states, decodes the arguments and
 * runs the body, on the spot for a synchronous row, otherwise in an executor job that first checks
 * the calling window. A body yields an Answer or a JoinError, and the row's join_failure turns the
 * latter into that command's own answer. Rows with a pending body take this failure path on each
 * call that reaches the body.
 */
#include "src/app_commands.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "src/app.hpp"
#include "src/app_states.hpp"

namespace tolva::app {

namespace {

using shell::ArgKind;
using shell::ArgSpec;

// The rejection value is a bare JSON string, not an object with `ok`, so a page must read it
// differently from the House answers.
Answer reject_text(std::string text) { return Answer::reject(Json(std::move(text))); }

// Does not decide between resolve and reject; the caller wraps the object in an Answer. House rows
// resolve with it, so their page code has to test `ok` instead of waiting for a rejection.
Json error_object(std::string text) { return Json{{"error", std::move(text)}, {"ok", false}}; }

// ------------------------------------------------------------------------------------------------
// Answers shared by groups of rows

Json routing_error(std::string code, std::string message) {
  // Both flags are fixed at false, so a routing error made here says that the outcome is known and
  // that a retry is not allowed.
  return Json{{"code", std::move(code)},
              {"message", std::move(message)},
              {"outcome_ambiguous", false},
              {"retry_allowed", false}};
}

// Initialised with the program's other statics and copied into each routing row. command_table
// must therefore not be called first from another file's static initialiser, when this value might
// not exist yet.
const Answer kRoutingWindowRefusal = Answer::reject(
    routing_error("OWNER_WINDOW_REQUIRED", "Routing controls are available only in the main Tolva window."));

// The error's message is dropped, so a pending Routing state's reason does not reach the page; it
// gets the fixed INTERNAL object.
Answer routing_join_failure(const CommandContext&, const base::JoinError&) {
  return Answer::reject(routing_error("INTERNAL", "Routing state could not be verified. Your draft stays here."));
}

// Resolves with the error's message in `error`, so for House rows the pending state's reason is
// what the page reads.
Answer house_join_failure(const CommandContext&, const base::JoinError& error) {
  return Answer::resolve(house_job_failure(error));
}

// The text is held by value because the returned function is stored in the table and outlives this
// call. It is copied into each answer, not moved, since one row can fail many times.
std::function<Answer(const CommandContext&, const base::JoinError&)> rejects(std::string text) {
  return [text = std::move(text)](const CommandContext&, const base::JoinError&) { return reject_text(text); };
}

// Passes the JoinError's message on word for word, for rows without a fixed failure text.
Answer rejects_description(const CommandContext&, const base::JoinError& error) { return reject_text(error.message); }

// A failed Transmit job: an outgoing action is refused as such; a read counts as the read error
// TRANSMIT_LOCAL_GMAIL_UNAVAILABLE.
Answer transmit_join_failure(const CommandContext& ctx, const base::JoinError&) {
  // An action such as "outgoing_send" gives the outgoing refusal; a missing request, a request
  // that is not an object, or an action that is not a string falls through to the read error. The
  // is_string test must come before get<std::string>, which throws on other types. The body has
  // already run on the same mutable context, so it must leave `request` in place for this test to
  // see it.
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

// The body of a command whose subsystem is not wired yet: it answers as if its job had not completed,
// with the pending state's reason, so each row's own "unavailable" form reaches the page.
template <class Pending>
CommandBody pending_body() {
  // The registered state's reason is preferred; when the state is absent, a default-made Pending
  // supplies its own. The result is a JoinError, not an Answer, so run_command sends it through
  // the row's join_failure.
  return [](CommandContext& ctx) -> Outcome {
    auto state = ctx.state<Pending>();
    return std::unexpected(base::JoinError{state ? state->reason : std::string(Pending{}.reason)});
  };
}

// For a row that has no pending state to ask. The reason only reaches the page if the row's
// join_failure uses the message; one made by rejects() puts its own text in its place.
CommandBody unavailable_body(std::string reason) {
  return [reason = std::move(reason)](CommandContext&) -> Outcome { return std::unexpected(base::JoinError{reason}); };
}

// The stop route: none on this platform build.
Result<Json> brask_kill_job() { return fail("Local stop route requires Linux systemd."); }

Outcome brask_kill_body(CommandContext& ctx) {
  // Two failures are kept apart: a job that did not complete goes to the row's join_failure, while
  // a job that completed with an error rejects with that error's text. The value sits under both
  // layers, hence the double dereference. With the job above, a completed run ends in the
  // rejection about systemd.
  auto done = ctx.run_job([] { return brask_kill_job(); });
  if (!done) return std::unexpected(done.error());
  if (!*done) return reject_text(done->error());
  return Answer::resolve(**done);
}

Outcome brask_kill_ready_body(CommandContext&) { return Answer::resolve(false); }

// Runs a script in the calling window instead of changing any state here. A missing id is passed
// on as null. `ok` true reports only that eval succeeded: the script itself does nothing on a page
// that has not defined the focus function.
Outcome open_mirell_approval_body(CommandContext& ctx) {
  auto it = ctx.args.find("proposalId");
  const Json id = it == ctx.args.end() ? Json(nullptr) : *it;
  if (!ctx.app.backend().eval(ctx.window, focus_proposal_script(id))) return Answer::reject(Json(nullptr));
  return Answer::resolve(Json{{"ok", true}});
}

// ------------------------------------------------------------------------------------------------
// The table

CommandRow routing_row(std::string name) {
  // The fields are positional: name, states, arguments, synchronous, window refusal, join failure,
  // body. The false therefore sends the row to the executor and makes its window check apply.
  return CommandRow{std::move(name),
                    {needs<PendingHouse>("House"), needs<PendingRouting>("Routing")},
                    {{"input", ArgKind::Value}},
                    false,
                    kRoutingWindowRefusal,
                    routing_join_failure,
                    pending_body<PendingRouting>()};
}

// House rows resolve in both failure cases, with `ok` false, where text_row rejects. The default
// refusal suits rows without wording of their own; pass another object to replace it.
CommandRow house_row(std::string name, std::vector<StateNeed> states, std::vector<ArgSpec> args,
                     Json refusal = error_object(std::string(kHouseWindowRefusal))) {
  return CommandRow{std::move(name), std::move(states), std::move(args), false, Answer::resolve(std::move(refusal)),
                    house_join_failure, pending_body<PendingHouse>()};
}

// Builds rows whose refusal and job failure are both plain string rejections. The two strings
// stand next to each other with the same type, so swapping them compiles and gives the page the
// wrong reason.
CommandRow text_row(std::string name, std::vector<StateNeed> states, std::vector<ArgSpec> args, std::string refusal,
                    std::string join_text, CommandBody body) {
  return CommandRow{std::move(name),
                    std::move(states),
                    std::move(args),
                    false,
                    reject_text(std::move(refusal)),
                    rejects(std::move(join_text)),
                    std::move(body)};
}

// The order of a row's states matters: run_command stops at the first one that is absent and names
// it in the rejection. The order of the rows matters only if two share a name, since the lookup
// takes the first match.
std::vector<CommandRow> build_table() {
  const std::vector<ArgSpec> request = {{"request", ArgKind::Value}};
  const std::string modules_refusal = "Modules are available only in the main Tolva window.";
  const std::string records_refusal = "RECORDS is available only in the main Tolva window.";
  auto house = [] { return needs<PendingHouse>("House"); };
  // Shared by the Gmail and Transmit rows, so both demand the same five states. Each use makes a
  // fresh vector that the row can take over.
  auto mail_states = [] {
    return std::vector<StateNeed>{needs<PendingGmail>("Gmail"), needs<MailSession>("MailSession"),
                                  needs<PendingCoreSetup>("CoreSetup"), needs<MailWindowEpoch>("MailWindowEpoch"),
                                  needs<PendingHouse>("House")};
  };

  std::vector<CommandRow> rows;
  for (const char* name : {"tolva_routing_state_get", "tolva_routing_consent_set", "tolva_routing_consent_revoke",
                           "tolva_turn_send", "tolva_turn_status_get", "tolva_brain_rotate", "tolva_session_end"}) {
    rows.push_back(routing_row(name));
  }
  // Written out because it mixes the two styles: another window gets a resolved error object,
  // while a failed job is a string rejection. Neither house_row nor text_row gives that pair.
  rows.push_back(CommandRow{"tolva_core_request",
                            {needs<PendingCoreSetup>("CoreSetup"), needs<PendingModules>("Modules")},
                            request,
                            false,
                            Answer::resolve(error_object("CORE_OWNER_WINDOW_REQUIRED")),
                            rejects("CORE_REQUEST_FAILED"),
                            pending_body<PendingCoreSetup>()});
  rows.push_back(text_row("tolva_onboarding", {house()}, request, "ONBOARDING_OWNER_WINDOW_REQUIRED",
                          "ONBOARDING_REQUEST_FAILED", pending_body<PendingHouse>()));
  rows.push_back(text_row("tolva_local_profile", {house()}, request, "LOCAL_PROFILE_OWNER_WINDOW_REQUIRED",
                          "LOCAL_PROFILE_REQUEST_FAILED", pending_body<PendingHouse>()));
  rows.push_back(text_row("tolva_family",
                          {house(), needs<PendingRouting>("Routing"), needs<Family>("Family"),
                           needs<PendingTwinLocal>("TwinLocal")},
                          request, "FAMILY_OWNER_WINDOW_REQUIRED", "FAMILY_REQUEST_FAILED",
                          pending_body<PendingHouse>()));
  rows.push_back(text_row("tolva_owner_display_name", {}, {},
                          "The owner name is available only in the main Tolva window.", "Owner name read failed.",
                          unavailable_body("The owner name is not available in this build yet.")));
  rows.push_back(text_row("tolva_weather", {needs<PendingModules>("Modules")}, request,
                          "Weather is available only in the main Tolva window.", "Weather service request failed.",
                          pending_body<PendingModules>()));
  rows.push_back(text_row("tolva_modules_list", {needs<PendingModules>("Modules")}, {}, modules_refusal,
                          "Module registry request failed.", pending_body<PendingModules>()));
  rows.push_back(text_row("tolva_module_transition", {needs<PendingModules>("Modules")},
                          {{"module_id", ArgKind::String}, {"state", ArgKind::String}}, modules_refusal,
                          "Module transition failed.", pending_body<PendingModules>()));
  rows.push_back(text_row("tolva_local_records_list", {needs<PendingRecordsArchive>("RecordsArchive")},
                          {{"limit", ArgKind::U64}, {"after", ArgKind::String, true}}, records_refusal,
                          "RECORDS index read failed.", pending_body<PendingRecordsArchive>()));
  rows.push_back(text_row("tolva_local_records_catalog", {needs<PendingRecordsArchive>("RecordsArchive")}, {},
                          records_refusal, "Record read failed.", pending_body<PendingRecordsArchive>()));
  rows.push_back(text_row("tolva_local_records_read", {needs<PendingRecordsArchive>("RecordsArchive")},
                          {{"conversation_id", ArgKind::String}, {"offset", ArgKind::U64}, {"limit", ArgKind::U64}},
                          records_refusal, "Record read failed.", pending_body<PendingRecordsArchive>()));
  rows.push_back(text_row("tolva_gmail", mail_states(), request,
                          "Gmail setup is available only in the main Tolva window.",
                          "Gmail request could not be completed.", pending_body<PendingGmail>()));
  // Written out because its failure text depends on the request's action, which text_row's single
  // fixed string cannot express.
  rows.push_back(CommandRow{"tolva_transmit", mail_states(), request, false,
                            reject_text("TRANSMIT_MAIN_WINDOW_REQUIRED"), transmit_join_failure,
                            pending_body<PendingGmail>()});

  rows.push_back(house_row("app_state", {house()}, {}));
  rows.push_back(house_row("ask_house",
                           {house(), needs<PendingCoreSetup>("CoreSetup"),
                            needs<PendingMacHouseTransport>("MacHouseTransport")},
                           {{"url", ArgKind::String}}));
  rows.push_back(house_row("pair",
                           {house(), needs<PendingCoreSetup>("CoreSetup"),
                            needs<PendingMacHouseTransport>("MacHouseTransport"), needs<PendingTwinLocal>("TwinLocal")},
                           {{"url", ArgKind::String}, {"fingerprint", ArgKind::String}}));
  rows.push_back(house_row("poll_pairing", {house(), needs<PendingCoreSetup>("CoreSetup")}, {}));
  rows.push_back(house_row("house_brain", {house()}, {}, error_object("Brain view unavailable in this window.")));
  rows.push_back(house_row("poll", {house()}, {{"since", ArgKind::U64}}));
  rows.push_back(house_row("thread_page", {house()},
                           {{"thread_id", ArgKind::String}, {"before", ArgKind::U64, true}, {"limit", ArgKind::U16}}));
  rows.push_back(house_row("workspace_snapshot", {house()}, {}));
  rows.push_back(house_row("open_ulmar_approval", {house()}, {}));
  // Needs no registered state, so it works while the House subsystem is pending. Its refusal
  // resolves, but both a failed eval and a JoinError reject.
  rows.push_back(CommandRow{"open_mirell_approval",
                            {},
                            {{"proposal_id", ArgKind::String, true}},
                            false,
                            Answer::resolve(error_object("Only the main Tolva window may open the approval surface.")),
                            rejects_description,
                            open_mirell_approval_body});
  rows.push_back(house_row("save_draft", {house()}, {{"text", ArgKind::String}}));
  rows.push_back(house_row("discard_draft", {house()}, {{"draft_id", ArgKind::String}}));
  rows.push_back(house_row("approval_state", {house()}, {}, error_object("Approval queue is unavailable in this window.")));
  rows.push_back(house_row("approval_decide", {house()},
                           {{"proposal", ArgKind::Value},
                            {"approve", ArgKind::Bool},
                            {"papa_note", ArgKind::String, true},
                            {"route_token", ArgKind::String, true}},
                           error_object("Decision refused outside the main app.")));
  rows.push_back(CommandRow{"brask_kill", {}, {}, false, reject_text("Owner stop is available only in the main window."),
                            rejects_description, brask_kill_body});
  // The one synchronous row. run_command does not consult the window refusal for it, and the
  // refusal and the body both give false, so the answer is the same in any window.
  rows.push_back(CommandRow{"brask_kill_ready", {}, {}, true, Answer::resolve(false), rejects_description,
                            brask_kill_ready_body});
  return rows;
}

void answer(const shell::Responder& responder, const Answer& a) {
  if (a.resolved) {
    responder.resolve(a.value);
  } else {
    responder.reject(a.value);
  }
}

}  // namespace

Json house_job_failure(const base::JoinError& error) { return error_object(error.message); }

Json house_failure_answer(std::string_view kind, std::string display_text) {
  // Four kinds pass through as the connection state; any other is reported as "Degraded". For
  // example, "Revoked" stays "Revoked", while "Timeout" becomes "Degraded" and is told apart only
  // by the display text.
  const bool own_state = kind == "Offline" || kind == "FakeHouse" || kind == "Revoked" || kind == "RepairRequired";
  return Json{{"conn", own_state ? std::string(kind) : std::string("Degraded")},
              {"error", std::move(display_text)},
              {"ok", false}};
}

// Has the `error` and `ok` pair of the other House failures plus a code, by which a page can
// recognise this case without comparing texts.
Json house_lock_failure() {
  return Json{{"code", "LOCAL_STATE_POISONED"},
              {"error", "Native routing state is held. Your draft stays here."},
              {"ok", false}};
}

// The leading test makes the script a no-op on a page that has not defined the function. The id
// comes from the page's arguments, so it goes through js_literal and is not pasted into the script
// raw.
std::string focus_proposal_script(const Json& proposal_id) {
  return "window.__focusProposal && window.__focusProposal(" + shell::js_literal(proposal_id) + ")";
}

// Built on the first call; C++ makes that initialisation happen once even when threads race. The
// vector does not change afterwards, so pointers to its rows stay valid while the program runs.
const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> table = build_table();
  return table;
}

// The match is exact and case-sensitive. The result points into the static table and is not owned
// by the caller; null means that no row has the name.
const CommandRow* find_command(std::string_view name) {
  const auto& table = command_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandRow& r) { return r.name == name; });
  return it == table.end() ? nullptr : &*it;
}

void run_command(const CommandRow& row, shell::App& app, shell::Call call, base::Executor& executor) {
  // States are checked before arguments and before the window, so a call with several faults gets
  // the state message, for example that tolva_weather needs the state Modules.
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
  // The body runs on the calling thread and holds it until the answer is given, so a synchronous
  // body must not block.
  if (row.synchronous) {
    CommandContext ctx{app, call.window, std::move(*args), executor};
    auto outcome = row.body(ctx);
    answer(call.responder, outcome ? *outcome : row.join_failure(ctx, outcome.error()));
    return;
  }
  // The job owns copies of the row and the responder and takes over the window name and arguments,
  // because the call is gone when it runs. The app and the executor are held by reference and must
  // outlive the job.
  executor.spawn([row, &app, &executor, window = std::move(call.window), args = std::move(*args),
                  responder = call.responder]() mutable {
    CommandContext ctx{app, std::move(window), std::move(args), executor};
    // The window test stands before the body, so a refused call has no effect beyond its answer.
    if (ctx.window != kMainWindow) {
      answer(responder, row.window_refusal);
      return;
    }
    auto outcome = row.body(ctx);
    answer(responder, outcome ? *outcome : row.join_failure(ctx, outcome.error()));
  });
}

// False means that the name is unknown and the call was left unmoved, so the caller can still
// answer it. True means that the call was taken over; its answer may come later from the executor.
bool dispatch_command(shell::App& app, shell::Call& call) {
  const CommandRow* row = find_command(call.command);
  if (!row) return false;
  run_command(*row, app, std::move(call), base::global_executor());
  return true;
}

}  // namespace tolva::app
