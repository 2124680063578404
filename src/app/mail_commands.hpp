#pragma once

// The two mail commands of the page: `tolva_transmit` (the Transmit window: reads, drafts, and every
// "outgoing_" action) and `tolva_gmail` (the Gmail panel). Neither reads mail itself: each takes the mail
// window's identity (the main window's lifetime and the mail session generation), builds the owner gate
// and its `MailWindowContext`, and runs the subsystem's dispatcher as one blocking job. The dispatcher
// has already refused every window but the main one.
//
// The mail session record and when its generation moves: `tolva_gmail` advances it before a connect,
// disconnect or cancel; `tolva_transmit` after a read that ended with an error, when nothing else moved
// it meanwhile and the owner gate still passes; the window-event handler when the main window is
// destroyed. The `MailSession` lock is only held for short spans and never while the gate runs, so the
// mail commands never hold it together with the House lock.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/app/app_states.hpp"
#include "src/app/dispatcher.hpp"
#include "src/base/clock.hpp"
#include "src/base/executor.hpp"
#include "src/base/json.hpp"
#include "src/base/owner_gate.hpp"
#include "src/base/result.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/shell/app.hpp"
#include "src/transmit/read_answer.hpp"
#include "src/transmit/source_snapshot.hpp"

namespace tolva::app {

inline constexpr std::string_view kTransmitSetupRequired = "TRANSMIT_SETUP_REQUIRED";
inline constexpr std::string_view kTransmitSessionUnavailable = "TRANSMIT_SESSION_UNAVAILABLE";
inline constexpr std::string_view kTransmitLocalGmailUnavailable = "TRANSMIT_LOCAL_GMAIL_UNAVAILABLE";
inline constexpr std::string_view kTransmitOutgoingUnavailable = "TRANSMIT_OUTGOING_NATIVE_UNAVAILABLE";
inline constexpr std::string_view kTransmitClockUnavailable = "TRANSMIT_CLOCK_UNAVAILABLE";
inline constexpr std::string_view kGmailJobFailed = "Gmail request could not be completed.";

// The roads into the mail subsystems. Each runs inside the command's blocking job with the request's
// `MailWindowContext`, runs the owner gate itself before and after its steps, and answers its result
// unchanged. A road this build does not have is left empty: after the command's own checks its action
// answers TRANSMIT_LOCAL_GMAIL_UNAVAILABLE (a read) or TRANSMIT_OUTGOING_NATIVE_UNAVAILABLE (an outgoing
// action), runs no job and moves no session.
using TransmitReadRoad = std::function<Result<transmit::LocalGmailSnapshot>(
    const gmail::SharedGmail& gmail, std::string_view channel, std::string_view window, const base::Json& request,
    bool setup_complete, const base::MailWindowContext& context)>;
using OutgoingCheck = std::function<Status(const base::Json& request)>;
using OutgoingRoad = std::function<Result<base::Json>(const gmail::SharedGmail& gmail, std::string_view channel,
                                                      const base::Json& request,
                                                      const base::MailWindowContext& context)>;
using GmailRoad = std::function<Result<base::Json>(const gmail::SharedGmail& gmail, std::string_view channel,
                                                   std::string_view window, const base::Json& request,
                                                   bool setup_complete, const base::MailWindowContext& context)>;

struct MailRoads {
  TransmitReadRoad read;              // the Transmit read dispatcher
  transmit::DraftActions drafts;      // the drafts side of the read composition
  OutgoingCheck outgoing_check;       // the outgoing request check ("TRANSMIT_OUTGOING_REQUEST_HELD")
  OutgoingRoad outgoing;              // the outgoing mail dispatcher
  GmailRoad gmail;                    // the Gmail request dispatcher
};

// The roads of this build: the Gmail, Transmit read and outgoing mail dispatchers.
const MailRoads& build_mail_roads();

// One mail call: the calling window, the states it reads, and where its job runs.
struct MailCall {
  shell::App& app;
  std::string window;
  base::Executor& executor;
  std::shared_ptr<GmailStartup> gmail;
  std::shared_ptr<MailSession> mail;
  core_setup::CoreSetup core;
  SharedCounter epoch;  // `MailWindowEpoch`
  HouseHandle house;
  std::string channel;
  const base::Clock& clock = base::system_clock();  // the wall clock a read is composed at
};

// `tolva_transmit`. Refusals: the outgoing check's text; TRANSMIT_REQUEST_HELD; TRANSMIT_SETUP_REQUIRED
// (reads only, before the session lock is touched); TRANSMIT_SESSION_UNAVAILABLE; the Gmail start-up
// text; the owner gate's codes after a read; TRANSMIT_CLOCK_UNAVAILABLE; the dispatchers' and the read
// composition's texts; the two job failures above.
Answer tolva_transmit(const MailCall& call, const base::Json& request, const MailRoads& roads = build_mail_roads());

// `tolva_gmail`. Refusals: TRANSMIT_SESSION_UNAVAILABLE, the Gmail start-up text (after the advance of a
// connect, disconnect or cancel), the dispatcher's texts, "Gmail request could not be completed.".
Answer tolva_gmail(const MailCall& call, const base::Json& request, const MailRoads& roads = build_mail_roads());

}  // namespace tolva::app
