/*
 * Answers the HTTP requests made to the connector on this machine: the status page, the JSON
 * behind the window and the portal, the history, and the orders to preview, send, dismiss or stop.
 * The server calls the hooks from server_options, so a request passes check_head on its head, then
 * operator() and _route, which picks the method that builds the reply. The handler works on the
 * same Watcher as the watching thread: its state is read and changed under _state_lock, its data
 * files are read under data_lock, and the handler's own remembered values have locks of their own.
 * Replies are mostly worded in English first and put into the caller's language last.
 */
#include "tally_agent/bridge.h"

#include "agent_config/data_dir.h"
#include "support/json_read.h"
#include "support/json_text.h"
#include "support/text.h"
#include "tally_agent/agent_words.h"
#include "tally_agent/clock.h"
#include "tally_agent/decision_figures.h"
#include "tally_agent/held_list.h"
#include "tally_agent/history_query.h"
#include "tally_agent/history_words.h"
#include "tally_agent/register_reader.h"
#include "tally_agent/settlement.h"
#include "tally_agent/shown_replies.h"
#include "tally_agent/sqlite_database.h"
#include "tally_agent/status_page.h"
#include "tally_connector/buyer_resolution.h"
#include "tally_connector/invoice_builder.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/version.hpp>

#include <algorithm>
#include <iostream>
#include <set>
#include <thread>

namespace tally_agent {

using support::ServerRequest;
using support::ServerResponse;
using tally_connector::Voucher;

namespace {

// Pages of this bridge and the portal are served as they are; a page must
// never be framed, or a foreign site could trick a click on "Stop".
const std::vector<std::pair<std::string, std::string>> PAGE_GUARDS = {
    {"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none'"}};

// Without a question mark find gives npos and substr keeps the whole target; "/history?day=x"
// becomes "/history".
std::string _path(const std::string& target) {
  return target.substr(0, target.find('?'));
}

// The host part of a Host header: "127.0.0.1:9123" -> "127.0.0.1",
// "[::1]:9123" -> "[::1]".
std::string _host_name(const std::string& host) {
  // Brackets are looked at first because an IPv6 address has colons inside, and the cut at the
  // first colon below would leave just "[". With no closing bracket, npos + 1 wraps to 0 and the
  // name comes out empty.
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

// Parses the text without any name lookup, so a host name fails even when it would resolve to an
// address. The brackets come off first because make_address expects the bare IPv6 form.
bool _is_ip_literal(const std::string& name) {
  std::string bare = name;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address(bare, ec);
  return !ec;
}

// A JSON request body: an object when it is one, else an empty object.
ordered_json _body_object(const std::string& body) {
  // An empty, badly encoded or malformed body and a body that is no object all end as an empty
  // object, so the POST methods need to handle just one case, a missing member.
  if (body.empty() || !support::is_valid_utf8(body)) return ordered_json::object();
  std::optional<ordered_json> parsed = support::try_read_json(body);
  return parsed && parsed->is_object() ? std::move(*parsed) : ordered_json::object();
}

// The amount is summed as a Decimal and turned into a double once at the end, so double rounding
// does not add up over the lines. The set drops repeated units and sorts them: lines in BOX, KG,
// BOX list BOX and KG.
ordered_json _summary(const Voucher& voucher) {
  support::Decimal amount;
  std::set<std::string> units;
  for (const auto& line : voucher.lines) {
    amount += line.amount;
    units.insert(line.tally_unit);
  }
  return {{"number", voucher.number},
          {"type", voucher.vtype},
          {"date", voucher.date},
          {"party", voucher.party},
          {"line_count", voucher.lines.size()},
          {"amount", amount.to_double()},
          {"units", std::vector<std::string>(units.begin(), units.end())}};
}

// The voucher asked for by `number`, or the first "ZRC-" tax invoice, or
// the first of all; the error text when there is none.
struct Choice {
  std::optional<Voucher> voucher;
  std::string error;
};

// A number that is given gets no fallback: if it matches nothing, the caller gets an error instead
// of some other voucher. The defaults further down serve a body without a number.
Choice _resolve(const std::vector<Voucher>& vouchers, const ordered_json& body) {
  auto number = body.find("number");
  if (number != body.end() && support::is_set(&*number)) {
    if (number->is_string()) {
      // The comparison is exact, and of two vouchers with the same number the first in the
      // register is taken.
      for (const Voucher& v : vouchers)
        if (v.number == number->get_ref<const std::string&>()) return {v, {}};
    }
    // A number sent as JSON 12 rather than "12" matches no voucher and is quoted here as text.
    return {std::nullopt, "voucher '" + support::json_as_text(*number) + "' not found in Tally"};
  }
  for (const Voucher& v : vouchers)
    if (support::starts_with(v.number, "ZRC-") && v.vtype == "OM Tax Invoice") return {v, {}};
  if (!vouchers.empty()) return {vouchers.front(), {}};
  return {std::nullopt, "no sales vouchers"};
}

// What _build hands to _preview and _send. The voucher is held by value, so it outlives the
// register read it came from.
struct Built {
  Voucher voucher;
  ordered_json cim;
  ordered_json envelope;
};

}  // namespace

Handler::Handler(Watcher& watcher, BridgeSettings settings, std::function<void()> stop_server)
    : watcher_(watcher), settings_(std::move(settings)), stop_server_(std::move(stop_server)) {
  const std::string port = std::to_string(settings_.bind_port);
  own_origins_ = {"http://127.0.0.1:" + port, "http://localhost:" + port,
                  "http://" + settings_.bind_host + ":" + port};
}

// The allowing header goes out just for a listed origin; without it a browser withholds the reply
// from a page of another origin. Vary tells caches that the reply depends on Origin, so one
// origin's copy is not handed to another. The remaining headers answer a preflight, which a
// browser may remember for 600 seconds.
Handler::Headers Handler::_cors(const std::string& origin) const {
  Headers headers;
  if (std::find(ALLOWED_ORIGINS.begin(), ALLOWED_ORIGINS.end(), origin) != ALLOWED_ORIGINS.end()) {
    headers.emplace_back("Access-Control-Allow-Origin", origin);
    headers.emplace_back("Vary", "Origin");
  }
  headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
  headers.emplace_back("Access-Control-Max-Age", "600");
  return headers;
}

// The length is taken from the finished body, so whoever replaces the body afterwards has to
// rewrite Content-Length too, as _route does for the vouchers and _error_shown for a translated
// error.
ServerResponse Handler::_json(const std::string& origin, int status, const ordered_json& payload) const {
  ServerResponse response;
  response.status = status;
  response.http_minor_version = 0;
  response.body = support::json_compact_ascii(payload);
  response.headers = {{"Content-Type", "application/json"},
                      {"Content-Length", std::to_string(response.body.size())}};
  for (auto& header : _cors(origin)) response.headers.push_back(std::move(header));
  return response;
}

// The page is moved into the response before its size is read; the parameter is not to be used
// after that.
ServerResponse Handler::_html(const std::string& origin, std::string page) const {
  ServerResponse response;
  response.http_minor_version = 0;
  response.body = std::move(page);
  response.headers = {{"Content-Type", "text/html; charset=utf-8"},
                      {"Content-Length", std::to_string(response.body.size())}};
  for (auto& header : _cors(origin)) response.headers.push_back(std::move(header));
  for (const auto& header : PAGE_GUARDS) response.headers.push_back(header);
  return response;
}

// Runs on the head of a request, before its body is handled. A returned response refuses the
// request, nullopt lets it go on to operator().
std::optional<ServerResponse> Handler::check_head(const ServerRequest& request) const {
  const std::string origin = request.header("Origin");
  // A page from a foreign domain whose name resolves to this machine still sends that foreign name
  // as Host, which is how it is told apart here. A request without the header skips this check.
  if (!request.header("Host").empty()) {
    const std::string name = support::to_lower_ascii(_host_name(request.header("Host")));
    const bool allowed = name == "127.0.0.1" || name == "localhost" || name == "[::1]" ||
                         name == support::to_lower_ascii(settings_.bind_host) ||
                         (settings_.bind_host == "0.0.0.0" && _is_ip_literal(name));
    if (!allowed) return _json(origin, 403, {{"error", "host not allowed"}});
  }
  // Missing CORS headers would hide the reply from a foreign page, but the order itself would
  // already have been carried out, so it is refused beforehand. A POST without an Origin, as
  // command-line tools send, passes.
  if (request.method == "POST" && !origin.empty() &&
      std::find(ALLOWED_ORIGINS.begin(), ALLOWED_ORIGINS.end(), origin) == ALLOWED_ORIGINS.end() &&
      std::find(own_origins_.begin(), own_origins_.end(), origin) == own_origins_.end())
    return _json(origin, 403, {{"error", "origin " + origin + " is not allowed"}});
  return std::nullopt;
}

// The last stop for whatever _route throws, so that no exception travels on into the server. Both
// handlers fall through to the dropped reply at the end.
ServerResponse Handler::operator()(const ServerRequest& request) {
  try {
    return _route(request);
  } catch (const std::exception& e) {
    // The client gets no reply; the log says what happened to whom.
    _log_failure(request, ": " + support::decode_utf8_lossy(e.what()));
  } catch (...) {
    // What was thrown is no std::exception and has no text, so the log line ends at "failed".
    _log_failure(request, "");
  }
  ServerResponse dropped;
  dropped.drop_connection = true;
  return dropped;
}

// Draws on the same log_budget_ as the request lines in server_options, so a run of failing
// requests cannot flood the log; with the budget spent the failure goes unlogged.
void Handler::_log_failure(const ServerRequest& request, const std::string& why) {
  std::size_t dropped = 0;
  if (!log_budget_.take(system_clock().now(), dropped)) return;
  // Target and reason are both cut, because the caller decides how long the target is and an
  // exception text can be long as well.
  std::cerr << "  ! request " << request.method << " " << request.target.substr(0, LOGGED_TARGET_LIMIT)
            << " from " << request.peer_address << " failed" << why.substr(0, LOGGED_FAILURE_LIMIT)
            << std::endl;
  agent_config::rotate_log_when_due();
}

// The method is looked at first, then the path without its query. Methods that need the query get
// the full target.
ServerResponse Handler::_route(const ServerRequest& request) {
  const std::string origin = request.header("Origin");
  const std::string path = _path(request.target);
  // The window says its language; the portal and older callers get English.
  const std::string language = asked_language(request.header("Accept-Language"));
  // A preflight is answered the same on every path, known or not, with headers and no body.
  if (request.method == "OPTIONS") {
    ServerResponse response;
    response.status = 204;
    response.http_minor_version = 0;
    response.headers = _cors(origin);
    return response;
  }
  if (request.method == "GET") {
    if (path == "/" || path == "/dashboard") return _html(origin, _dashboard(request.target));
    if (path == "/history" || path == "/history.csv") return _history(origin, request.target, path, language);
    if (path == "/health") return _json(origin, 200, {{"ok", true}, {"agent", AGENT_VERSION}});
    if (path == "/watch") {
      // Built in English and then changed in place, so _watch need not know about languages.
      ordered_json watch = _watch();
      show_watch(watch, language);
      return _json(origin, 200, watch);
    }
    if (path == "/status" || path == "/vouchers") {
      // A register that cannot be read is no empty one: the portal is told
      // why instead of being shown no vouchers.
      try {
        if (path == "/status") {
          ordered_json status = _status();
          show_status(status, language);
          return _json(origin, 200, status);
        }
        // The helper is called for its status and headers; its "{}" is then replaced by the shared
        // body, which spares a copy of a long register for each request. Content-Length would
        // still say 2, so it is rewritten below.
        ServerResponse response = _json(origin, 200, ordered_json::object());
        response.body.clear();
        response.shared_body = _vouchers_body();
        for (auto& [name, value] : response.headers)
          if (name == "Content-Length") value = std::to_string(response.shared_body->size());
        return response;
      } catch (const std::exception& e) {
        // 502 says that the trouble lies behind the bridge, at the gateway, and not in the
        // request.
        return _json(origin, 502, {{"error", support::decode_utf8_lossy(e.what())}});
      }
    }
    return _json(origin, 404, {{"error", "not found"}});
  }
  if (request.method == "POST") {
    // Read once for all POST paths; a broken body becomes an empty object and is judged by the
    // method that needs its members.
    const ordered_json body = _body_object(request.body);
    // The POST methods word their errors in English, and _error_shown translates the finished
    // reply, so they need no language of their own.
    if (path == "/preview") return _error_shown(_preview(origin, body), language);
    if (path == "/send") return _error_shown(_send(origin, body), language);
    if (path == "/dismiss") return _error_shown(_dismiss(origin, body), language);
    if (path == "/shutdown") return _shutdown(origin);
    return _json(origin, 404, {{"error", "not found"}});
  }
  // As a plain HTTP server answers a method it does not know: no CORS.
  ServerResponse response;
  response.status = 501;
  response.http_minor_version = 0;
  response.body = "Unsupported method ('" + request.method + "')\n";
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}};
  return response;
}

ordered_json Handler::_watch() const {
  // A snapshot gives this reply one consistent copy to work on and to move from, while the watcher
  // goes on.
  WatchSnapshot snap = snapshot(watcher_);
  ordered_json reply = watch_status_json(snap.status);
  // Each entry with its plain words, so the window never words one itself.
  for (ordered_json& entry : reply["recent"])
    if (entry.is_object()) entry["result"] = history_result(entry).words;
  reply["tracked"] = snap.tracked;
  reply["held"] = std::move(snap.held);
  reply["held_total"] = snap.held_total;
  reply["api_key"] = key_check_json(_key_check(snap.status, !watcher_.pipeline.api_key().empty()));
  // The facts are merged into the top level of the reply, replacing a member of the same name. The
  // object needs a name of its own because the loop walks it by reference.
  ordered_json sending = sending_json(_sending_facts(snap.status));
  for (auto& [name, value] : sending.items()) reply[name] = std::move(value);
  return reply;
}

// The status keeps the result of the last check even when the key has been removed since, so an
// absent key overrides the state here. The other members stay as they were.
KeyCheck Handler::_key_check(const WatchStatus& status, bool key_set) {
  KeyCheck check = status.api_key;
  if (!key_set) check.state = KeyState::not_set;
  return check;
}

// Gathers what the headline is made from, for both _watch and _dashboard, so the window and the
// page judge by the same facts.
SendingFacts Handler::_sending_facts(const WatchStatus& status) const {
  SendingFacts facts;
  facts.tally_reachable = status.tally_reachable;
  facts.company_loaded = status.company_loaded;
  // The gateway the watcher asks, so the headline and its message agree.
  facts.tally_url = watcher_.pipeline.gateway.url;
  facts.company = watcher_.pipeline.gateway.company;
  facts.api_key_set = !watcher_.pipeline.api_key().empty();
  facts.key = status.api_key;
  facts.auto_send = watcher_.settings.auto_send;
  {
    // The parties can be reloaded on the watcher's thread; the shared lock covers just this lookup
    // and lets other readers in.
    std::shared_lock data(watcher_.data_lock);
    facts.seller_known = seller_known(watcher_.pipeline.parties, facts.company);
  }
  return facts;
}

// Reads through the watcher's own cache, so the portal's requests and the watcher's polls share
// one register.
RegisterRead Handler::_register() {
  return shown_register(watcher_.register_cache, watcher_.pipeline.gateway, watcher_.clock.now(),
                        full_read_seconds(watcher_.settings));
}

// Keeps the serialized list until the register's generation changes: two requests at generation 7
// get the same string, the first at generation 8 builds a new one. The register is read before the
// lock is taken, so a slow gateway does not hold the lock. A reply still being written keeps its
// old string alive through the shared pointer.
std::shared_ptr<const std::string> Handler::_vouchers_body() {
  const RegisterRead read = _register();
  std::lock_guard lock(vouchers_body_lock_);
  // The watcher changes its register in place under a new generation: the
  // generation, not the address, tells whether the body is of this read.
  if (vouchers_body_ && vouchers_body_generation_ == read.generation) return vouchers_body_;
  // Built while the lock is held, so that requests arriving together wait for one body instead of
  // each making their own.
  ordered_json summaries = ordered_json::array();
  for (const Voucher& v : *read.vouchers) summaries.push_back(_summary(v));
  vouchers_body_ = std::make_shared<const std::string>(
      support::json_compact_ascii(ordered_json{{"vouchers", std::move(summaries)}}));
  // Has to change together with the body: a body stored under an old generation would be rebuilt
  // on every request.
  vouchers_body_generation_ = read.generation;
  return vouchers_body_;
}

// Has three ways out: the remembered picture while the watcher is reading, a short reply when the
// ping fails, and a full one from fresh requests.
ordered_json Handler::_status() {
  const auto& gateway = watcher_.pipeline.gateway;
  const bool key_set = !watcher_.pipeline.api_key().empty();
  std::optional<double> busy_since;
  {
    // Held just long enough to copy the value; the gateway requests below run without it, so they
    // cannot hold up the watcher.
    std::lock_guard lock(watcher_._state_lock);
    busy_since = watcher_.register_read_since;
  }
  // TallyPrime answers one request at a time: behind the watcher's export
  // the ping, company and register requests would only wait. The last read
  // stands in, and the gateway counts as reachable: busy is not stopped.
  if (busy_since) return _busy_status(*busy_since, key_set);
  std::string ping;
  try {
    // A short ping with its own timeout comes first, so a stopped gateway is noticed before the
    // heavier company and register requests. A failure is a normal answer here, with
    // tally_connected false and no voucher members.
    ping = tally_connector::gateway_ping(gateway, STATUS_PING_TIMEOUT_SECONDS);
  } catch (const std::exception& e) {
    return {{"tally_connected", false},
            {"error", support::decode_utf8_lossy(e.what())},
            {"gateway", settings_.tally_url},
            {"platform", settings_.platform},
            {"company", settings_.company},
            {"api_key_present", key_set},
            {"api_key_set", key_set},
            {"api_key", key_check_json(_key_check(snapshot(watcher_).status, key_set))}};
  }
  // From here on a failure is not caught in this method: it reaches _route, which answers 502 with
  // the reason.
  const tally_connector::CompanyInfo company = tally_connector::get_company(gateway);
  {
    std::lock_guard lock(last_company_lock_);
    // Remembered for _busy_status, which must not ask the gateway.
    last_company_ = company;
  }
  // Connected means that the ping's text contains "Running"; another answer gives false although
  // the gateway replied. The raw pointer stays valid because the temporary register read lives
  // until the whole call has returned.
  return _status_reply(support::contains(ping, "Running"), std::nullopt, company, _register().vouchers.get(),
                       key_set);
}

// Makes no gateway request: it combines the cached register with the last known company. Each lock
// is released before the next is taken, so no order between them has to be kept.
ordered_json Handler::_busy_status(double since, bool key_set) const {
  std::optional<RegisterRead> last;
  {
    std::lock_guard lock(watcher_.register_cache._lock);
    // Copying the read keeps its vouchers alive after the lock is gone, which the pointer passed
    // on below depends on.
    last = watcher_.register_cache._last;
  }
  // Stands in until a full status has succeeded once: the configured name, with VAT number and
  // country empty.
  tally_connector::CompanyInfo company{settings_.company, "", ""};
  {
    std::lock_guard lock(last_company_lock_);
    if (last_company_) company = *last_company_;
  }
  const ordered_json busy = {{"activity", TALLY_BUSY_ACTIVITY}, {"since", utc_timestamp(since)}};
  return _status_reply(true, busy, company, last ? last->vouchers.get() : nullptr, key_set);
}

// Gives the live and the busy status the same shape. Without a register (null) the count is 0 and
// the list is empty.
ordered_json Handler::_status_reply(bool connected, const std::optional<ordered_json>& busy,
                                    const tally_connector::CompanyInfo& company,
                                    const std::vector<Voucher>* vouchers, bool key_set) const {
  ordered_json listed = ordered_json::array();
  const std::size_t count = vouchers ? vouchers->size() : 0;
  // The list stops at the limit while voucher_count below still gives the full number, so a reader
  // can tell that there are more.
  for (std::size_t i = 0; i < count && i < STATUS_VOUCHER_LIMIT; ++i)
    listed.push_back(_summary((*vouchers)[i]));
  const WatchStatus status = snapshot(watcher_).status;
  ordered_json reply = {{"tally_connected", connected}};
  // Present just while the gateway is busy, so a client has to test for the member and not for its
  // value.
  if (busy) reply["tally_busy"] = *busy;
  reply["gateway"] = settings_.tally_url;
  reply["platform"] = settings_.platform;
  reply["api_key_set"] = key_set;
  reply["api_key"] = key_check_json(_key_check(status, key_set));
  reply["company"] = company.name;
  reply["vatin"] = company.vatin;
  reply["country"] = company.country;
  reply["voucher_count"] = count;
  reply["vouchers"] = std::move(listed);
  reply["api_key_present"] = key_set;
  reply["watch"] = {{"running", status.running},
                    {"auto_send", status.auto_send},
                    {"poll_seconds", status.poll_seconds},
                    {"last_poll", status.last_poll ? ordered_json(*status.last_poll) : ordered_json(nullptr)},
                    {"sent", status.sent},
                    {"failed", status.failed}};
  return reply;
}

namespace {

// Chooses and maps the voucher the request names; no pre-checks and no
// routing note (those are the watcher's).
std::optional<Built> _build(const Watcher& watcher, const ordered_json& body, std::string& error) {
  const SendPipeline& pipeline = watcher.pipeline;
  // Reads the register from the gateway and not from the cache, so a voucher corrected a moment
  // ago is mapped as it stands now.
  Choice choice = _resolve(read_register(pipeline.gateway).vouchers, body);
  if (!choice.voucher) {
    // Leaves the wording of the reply to the caller, which sends this text with a 404. A failing
    // gateway request throws instead and passes both callers by.
    error = choice.error;
    return std::nullopt;
  }
  // Company and buyer may need the gateway, so they are fetched before the data lock is taken; a
  // slow answer then does not hold up a reload of the data files.
  const tally_connector::CompanyInfo company = tally_connector::get_company(pipeline.gateway);
  const tally_connector::BuyerInfo buyer = tally_connector::resolve_buyer(pipeline.gateway, *choice.voucher);
  // The data files may be read again on the watcher's thread meanwhile.
  std::shared_lock data(watcher.data_lock);
  ordered_json cim = tally_connector::to_cim(*choice.voucher, company, buyer, pipeline.parties,
                                             pipeline.items, pipeline.payment);
  ordered_json envelope = tally_connector::wrap(cim, *choice.voucher, pipeline.gateway.url, pipeline.parties);
  // The voucher is moved last, since the mapping and the envelope above still read it.
  return Built{std::move(*choice.voucher), std::move(cim), std::move(envelope)};
}

}  // namespace

// A trial run: the voucher is mapped and validated, but no state is written and transmit_recorded
// is not involved. A body without a number is allowed and gets the default choice of _resolve.
ServerResponse Handler::_preview(const std::string& origin, const ordered_json& body) {
  const SendPipeline& pipeline = watcher_.pipeline;
  std::string error;
  std::optional<Built> built = _build(watcher_, body, error);
  if (!built) return _json(origin, 404, {{"error", error}});
  const std::string key = pipeline.api_key();
  // A missing key is no error here: the mapped invoice is still useful, so the reply is 200 with a
  // null validation and a note.
  if (key.empty())
    return _json(origin, 200,
                 {{"cim", built->cim},
                  {"validation", nullptr},
                  {"note", "QALVO_API_KEY not set - CIM only, not validated"}});
  tally_connector::ApiReply reply = tally_connector::api(pipeline.api_base, "/invoices/validate", key, "POST",
                                                         built->envelope, false, pipeline.platform_timeout);
  // The bridge's own status stays 200 whatever the platform says; a validation answered with 422
  // comes back as 200 with http_status 422.
  return _json(origin, 200, {{"cim", built->cim}, {"http_status", reply.status}, {"validation", reply.body}});
}

// The checks run from cheap to costly: key, number, voucher, then the platform's list for an
// interrupted send. Each of them returns before transmit_recorded, the one place in this method
// where the invoice goes out.
ServerResponse Handler::_send(const std::string& origin, const ordered_json& body) {
  const SendPipeline& pipeline = watcher_.pipeline;
  const std::string key = pipeline.api_key();
  if (key.empty()) return _json(origin, 400, {{"error", "QALVO_API_KEY not set on the agent"}});
  // Never a default choice here: a malformed request must not send an old
  // invoice again.
  auto number = body.find("number");
  // Stricter than _resolve: a missing number, an empty string or a JSON 12 ends with 400, so the
  // default choice there cannot be reached from here.
  if (number == body.end() || !number->is_string() || number->get_ref<const std::string&>().empty())
    return _json(origin, 400, {{"error", "number required"}});
  std::string error;
  std::optional<Built> built = _build(watcher_, body, error);
  if (!built) return _json(origin, 404, {{"error", error}});

  // Refers into built, which therefore has to stay in place until the replies below are made.
  const std::string& sent_number = built->voucher.number;
  // Sending again what the platform may already hold: its transaction list
  // is asked first, and only a list that shows it missing lets it go.
  if (_interrupted(_key(built->voucher))) {
    // Asked without holding _state_lock, since this can wait for the platform. Found and undecided
    // both end in a 409 with nothing sent; the remaining verdict goes on to the sending below.
    const Verdict verdict = look_before_sending_again(watcher_, _key(built->voucher));
    if (verdict == Verdict::found) {
      std::lock_guard lock(watcher_._state_lock);
      // The pointer leads into the shared state, so the lock is held until the reply has been
      // built from it. If there is no entry, the transaction id is left empty.
      const ordered_json* stored = watcher_.state.find(_key(built->voucher));
      return _json(origin, 409,
                   {{"error", "voucher " + sent_number + " is already on the platform (transaction " +
                                  (stored ? support::json_text_member(*stored, "transaction_id") : "") +
                                  "); nothing was sent"}});
    }
    if (verdict == Verdict::undecided)
      return _json(origin, 409,
                   {{"error", "the platform's transaction list cannot show yet whether it has voucher " +
                                  sent_number + "; nothing was sent - try again later"}});
  }
  // What is known of the send before it happens, handed to transmit_recorded for the record. It is
  // declared outside the block so that the data lock ends before the slow sending starts.
  ordered_json partial;
  {
    std::shared_lock data(watcher_.data_lock);
    partial = with_figures({{"voucher", sent_number},
                            {"type", built->voucher.vtype},
                            {"date", built->voucher.date},
                            {"at", utc_timestamp(watcher_.clock.now())}},
                           built->voucher, pipeline.items);
  }
  // Taken from the mapped invoice, not from the voucher; empty when the mapping set no kind.
  partial["kind"] = built->cim.value("om_invoice_kind", "");
  // A set refusal means that there is no platform reply to read, so every refusal is answered
  // before outcome and reply are used. The 409 replies concern this voucher or its number, the 503
  // replies the state of the connector.
  TransmitResult result =
      transmit_recorded(watcher_, Sender::bridge, built->voucher, partial, built->envelope, key);
  if (result.refusal == Refusal::busy)
    return _json(origin, 409, {{"error", "voucher " + sent_number + " is being sent right now"}});
  if (result.refusal == Refusal::already_sent)
    return _json(
        origin, 409,
        {{"error", "voucher " + sent_number + " was already sent (transaction " +
                       (result.transaction_id.is_null() ? std::string("unknown")
                                                        : support::json_as_text(result.transaction_id)) +
                       ")"}});
  if (result.refusal == Refusal::number_used) return _json(origin, 409, {{"error", result.reason}});
  if (result.refusal == Refusal::stopping)
    return _json(origin, 503, {{"error", "the connector is stopping; nothing was sent"}});
  if (result.refusal == Refusal::no_lock)
    return _json(origin, 503,
                 {{"error",
                   "the connector runs without its single-instance lock and another may be running; "
                   "nothing was sent"}});
  // Catches whatever refusal is left and words it as a failed state write; a new kind of refusal
  // needs its own branch above this one, or it is reported with this reason.
  if (result.refusal)
    return _json(origin, 503,
                 {{"error",
                   "the connector cannot record sends right now (state write failed); "
                   "nothing was sent"}});
  // Reached without a refusal, so outcome and reply are dereferenced from here on.
  const bool ok = result.outcome->meaning == tally_connector::Transmission::accepted;
  // Anything but an acceptance becomes 502, with the platform's own status and body inside, so the
  // caller can see why.
  return _json(origin, ok ? 200 : 502,
               {{"ok", ok},
                {"http_status", result.reply->status},
                {"voucher", built->cim.value("number", ordered_json(nullptr))},
                {"document_type", built->cim.value("document_type", ordered_json(nullptr))},
                {"response", result.reply->body}});
}

// Works on the finished reply. Successes are left alone, as 200 / 100 is 2, while a 409 gives 4
// and is translated. A body that is no JSON object goes back untouched.
ServerResponse Handler::_error_shown(ServerResponse response, const std::string& language) const {
  if (language == "en" || response.status / 100 == 2) return response;
  std::optional<ordered_json> reply = support::try_read_json(response.body);
  if (!reply || !reply->is_object()) return response;
  show_error(*reply, language);
  response.body = support::json_compact_ascii(*reply);
  // The Arabic text, escaped to ASCII, differs in length from the English, so the old
  // Content-Length would no longer fit the body.
  for (auto& [name, value] : response.headers)
    if (name == "Content-Length") value = std::to_string(response.body.size());
  return response;
}

// Takes and releases the lock within the call, so _send can go on to ask the platform without
// holding it. A voucher with no entry counts as not interrupted.
bool Handler::_interrupted(const std::string& key) const {
  std::lock_guard lock(watcher_._state_lock);
  const ordered_json* stored = watcher_.state.find(key);
  return stored != nullptr && is_interrupted(*stored);
}

ServerResponse Handler::_dismiss(const std::string& origin, const ordered_json& body) {
  auto id = body.find("id");
  if (id == body.end() || !id->is_string()) return _json(origin, 400, {{"error", "id required"}});
  // Held over both the change and the save, so the watcher cannot alter the state between the two.
  std::lock_guard lock(watcher_._state_lock);
  if (!dismiss_held(watcher_.state, id->get_ref<const std::string&>()))
    return _json(origin, 404, {{"error", "nothing to dismiss under that id"}});
  // Success is reported just after the state has been saved, so the window is not told of a
  // dismissal that was not recorded.
  if (!save_state(watcher_))
    return _json(origin, 503, {{"error", "the connector cannot record it right now (state write failed)"}});
  return _json(origin, 200, {{"ok", true}});
}

ServerResponse Handler::_shutdown(const std::string& origin) {
  std::cout << "  shutdown requested from the status page" << std::endl;
  // Once the stopped page is out, nothing may leave for the platform.
  request_stop(watcher_);
  ServerResponse response = _html(origin, std::string(stopped_page(settings_.language)));
  // The loop cannot be stopped from a thread it waits for: a thread of its
  // own does it, once the page is on its way.
  response.after_write = [stop = stop_server_] { std::thread(stop).detach(); };
  return response;
}

// Shared by the history reply and the status page, so both offer the same results. The words are
// English here; show_history translates them for the JSON reply.
ordered_json history_results_json() {
  ordered_json results = ordered_json::array();
  for (const HistoryResult& result : history_results())
    results.push_back({{"code", result.code}, {"words", result.words}});
  return results;
}

// Serves JSON pages and the CSV export from one query; they differ in the row limit and in how the
// rows are written out.
ServerResponse Handler::_history(const std::string& origin, const std::string& target,
                                 const std::string& path, const std::string& asked) {
  ParsedHistoryQuery parsed = parse_history_query(target);
  // Nothing is read for a query that does not parse; the parser's own text says which part is
  // wrong.
  if (!parsed.query) return _json(origin, 400, {{"error", parsed.error}});
  HistoryQuery& query = *parsed.query;
  // The page's link names its own language; a caller otherwise says it in
  // its header.
  const std::string language = query.language.empty() ? asked : query.language;
  // The export can be asked for by path or by parameter. Its limit replaces one given in the
  // query.
  const bool csv = query.csv || path == "/history.csv";
  // An export is every filtered row, up to a bound; a page is one page.
  if (csv) query.limit = HISTORY_EXPORT_ROWS;
  HistoryPage page;
  try {
    page = read_history(watcher_.settings.state_file, query);
  } catch (const SqliteError& e) {
    // A database that cannot be read now may be readable later, hence 503. Other exceptions are
    // not caught here and end in operator().
    ordered_json refusal = {{"error", std::string("the history cannot be read right now: ") + e.what()}};
    show_error(refusal, language);
    return _json(origin, 503, refusal);
  }
  if (!csv) {
    // "next" is a string to continue from, or null when no rows are left. The rows are moved out
    // of the page, so page.rows is not to be read after this.
    ordered_json reply = {
        {"rows", std::move(page.rows)},
        {"next", page.next ? ordered_json(std::to_string(*page.next)) : ordered_json(nullptr)},
        {"results", history_results_json()}};
    show_history(reply, language);
    return _json(origin, 200, reply);
  }
  ServerResponse response;
  response.http_minor_version = 0;
  // The second argument tells the writer whether rows were left out, so a cut export can be told
  // from a complete one.
  response.body = history_csv(page.rows, page.next.has_value(), language);
  // A filter on day D names the file "history-D.csv"; without one it is "history.csv".
  const std::string name = "history" + (query.day.empty() ? std::string() : "-" + query.day) + ".csv";
  response.headers = {{"Content-Type", "text/csv; charset=utf-8"},
                      {"Content-Length", std::to_string(response.body.size())},
                      {"Content-Disposition", "attachment; filename=\"" + name + "\""}};
  // Sent just when rows remain beyond the limit; its value is the number of rows at which the
  // export was cut.
  if (page.next) response.headers.emplace_back("X-History-Cut", std::to_string(HISTORY_EXPORT_ROWS));
  for (auto& header : _cors(origin)) response.headers.push_back(std::move(header));
  return response;
}

// Collects everything the page shows into one DashboardData and leaves the layout to
// render_dashboard. Trouble with the history is put into its section as text, so the rest of the
// page still appears.
std::string Handler::_dashboard(const std::string& target) const {
  WatchSnapshot snap = snapshot(watcher_);
  DashboardData data;
  data.company = settings_.company;
  data.tally_url = settings_.tally_url;
  data.platform = settings_.platform;
  data.poll_seconds = watcher_.settings.poll_seconds;
  data.send_prefix_label = watcher_.settings.send_prefix_label;
  data.auto_send = watcher_.settings.auto_send;
  data.config_path = settings_.config_path;
  data.api_key_set = !watcher_.pipeline.api_key().empty();
  data.api_key_words = key_words(_key_check(snap.status, data.api_key_set));
  data.log_path = settings_.log_path;
  data.language = settings_.language;
  data.company_loaded = snap.status.company_loaded;
  {
    // The same sign of a running register read that _status uses, under the same lock.
    std::lock_guard lock(watcher_._state_lock);
    data.tally_busy = watcher_.register_read_since.has_value();
  }
  data.sent = snap.status.sent;
  data.failed = snap.status.failed;
  data.last_poll = snap.status.last_poll;
  data.last_error = snap.status.last_error;
  // Has to come before the moves below, because the facts are taken from snap.status while it is
  // still whole.
  data.headline = headline(_sending_facts(snap.status));
  data.recent = std::move(snap.status.recent);
  data.tracked = snap.tracked;
  data.held = std::move(snap.held);
  data.held_total = snap.held_total;
  // The page's history: its own parameters, a bad one said in the section.
  ParsedHistoryQuery parsed = parse_history_query(target);
  // A question mark alone is enough, also when the query after it is wrong, so an error still
  // counts as browsing the history.
  data.history_browsing = target.find('?') != std::string::npos;
  // Three cases: a wrong query and a request for CSV each leave a message and read nothing, while
  // a good query is kept and run. After a message history_query keeps its default.
  if (!parsed.query) {
    data.history_error = parsed.error;
  } else if (parsed.query->csv) {
    data.history_error = "the page shows the history; Download CSV exports it";
  } else {
    data.history_query = *parsed.query;
    try {
      HistoryPage page = read_history(watcher_.settings.state_file, data.history_query);
      data.history = std::move(page.rows);
      data.history_next = page.next;
    } catch (const SqliteError& e) {
      data.history_error = std::string("the history cannot be read right now: ") + e.what();
    }
  }
  data.history_results = history_results_json();
  return render_dashboard(data);
}

// The hooks hold a pointer to this handler, so it has to outlive the server that runs with these
// options.
support::ServerOptions Handler::server_options() {
  support::ServerOptions options;
  options.http_minor_version = 0;
  // A function and not a fixed list, so the Date is worked out each time the headers are asked
  // for.
  options.leading_headers = [] {
    return std::vector<std::pair<std::string, std::string>>{
        {"Server", std::string(AGENT_VERSION) + " " + BOOST_BEAST_VERSION_STRING},
        {"Date", http_date(system_clock().now())}};
  };
  options.on_head = [this](const ServerRequest& request) { return check_head(request); };
  // The bridge's bodies are a voucher number or two; anything larger is
  // refused before it is read.
  options.body_limit = 64 * 1024;
  // Runs with the finished reply at hand, since the log line needs its status.
  options.on_reply = [this](const ServerRequest& request, const ServerResponse& response) {
    const double now = system_clock().now();
    const std::string line = request_log_line(request, response, now);
    std::size_t dropped = 0;
    // The order matters: a quiet request has an empty line and returns before take is called, so
    // frequent polling uses up none of the budget.
    if (line.empty() || !log_budget_.take(now, dropped)) return;
    // Lines withheld earlier are counted and reported together with the next one that gets
    // through, so a gap in the log explains itself.
    if (dropped > 0) std::cerr << "  ! " << dropped << " request line(s) not logged: too many requests\n";
    std::cerr << line << std::flush;
    agent_config::rotate_log_when_due();
  };
  return options;
}

// Gives an empty string for a request that is not worth a line; the caller tests for that.
std::string request_log_line(const ServerRequest& request, const ServerResponse& response, double now) {
  static const std::set<std::string> QUIET = {"/", "/watch", "/health", "/status", "/dashboard"};
  // Polling these pages would fill the log, but just their successes are left out: a /status
  // answered with 502 is logged. The query is cut off first, so "/?day=x" counts as "/".
  if (response.status / 100 == 2 && QUIET.count(_path(request.target))) return {};
  // A target can be as long as the headers allow; the log keeps its start.
  const std::string request_line =
      request.method.empty()
          ? std::string()
          : request.method + " " + request.target.substr(0, LOGGED_TARGET_LIMIT) + " " + request.version;
  // The line ends in "-" where such logs usually give the size. For a request without a method the
  // quotes stay empty.
  return request.peer_address + " - - [" + log_date(now) + "] \"" + request_line + "\" " +
         std::to_string(response.status) + " -\n";
}

}  // namespace tally_agent
