#include "admission_policy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "client_address.h"
#include "socket_queue.h"

namespace tarvik::server {

namespace {

// The delivery rate, in bytes a second, of a client that reads: a never-reader's falls
// below it within a few spans of its receive buffer's one fill (the rate halves each
// span its client takes nothing), and what but the slowest lines carry is above it.
constexpr std::int64_t READING_PACE = 64 << 10;
// How often a worker with streams counts those that moved nothing for QUIET_STREAM,
// for the other workers' hint.
constexpr time_ns QUIET_COUNT = NS_PER_S / 2;

}  // namespace

admission_policy::admission_policy(const settings &given, worker_view view)
    : settings_(given), view_(std::move(view)) {}

admit_decision admission_policy::on_accept(const sockaddr_storage &peer, time_ns now) {
  admit_decision decision;
  decision.verdict = settings_.admit->admit(peer, &decision.ticket);
  if (decision.verdict != admit_verdict::admitted) {
    decision.verdict = evict_for(peer, decision.verdict, &decision.ticket, now);
  }
  if (decision.verdict == admit_verdict::over_total) {
    decision.verdict = admit_ahead_of_eviction(peer, &decision.ticket);
    decision.ahead = decision.verdict == admit_verdict::admitted;
  }
  if (decision.verdict != admit_verdict::admitted) {
    // Counted before the client can see the close, so that a reader of the counts
    // who saw it finds it counted.
    count_refusal(peer, decision.verdict, now);
    decision.end = hit_of(decision.verdict).end;
  }
  return decision;
}

void admission_policy::on_opened(connection &c, const admit_decision &decision) {
  if (decision.ahead) {
    ahead_.push_back(c);
  }
}

bool admission_policy::on_request_waiting(connection &c, time_ns now) {
  return c.holds_stream_place || !settings_.admit->streams_nearly_full() ||
         take_stream_place(c, now);
}

admission_policy::limit_hit admission_policy::hit_of(admit_verdict verdict) {
  worker_counts &n = *settings_.counts;
  switch (verdict) {
    case admit_verdict::over_address:
      return {"per-address limit",    settings_.limit.max_per_address, &n.refused_per_address,
              &n.evicted_per_address, end_kind::limit_per_address,     &address_limit_events_};
    case admit_verdict::over_network:
      return {"per-network limit (IPv6 /48)", settings_.limit.max_per_network,
              &n.refused_per_network,         &n.evicted_per_network,
              end_kind::limit_per_network,    &network_limit_events_};
    case admit_verdict::over_total:
    case admit_verdict::admitted:
      break;
  }
  return {"connection limit", settings_.limit.max_connections, &n.refused_total,
          &n.evicted_total,   end_kind::limit_total,           &total_limit_events_};
}

bool admission_policy::counts_against(const connection &c, const sockaddr_storage &peer,
                                      admit_verdict verdict) {
  address_key key;
  switch (verdict) {
    case admit_verdict::over_address:
      key = make_address_key(peer);
      return c.ticket.per_address && c.ticket.key == key;
    case admit_verdict::over_network:
      return make_network_key(peer, &key) && c.ticket.per_network && c.ticket.network_key == key;
    case admit_verdict::over_total:
    case admit_verdict::admitted:
      break;
  }
  return true;
}

connection *admission_policy::oldest_unproductive(const sockaddr_storage &peer,
                                                  admit_verdict verdict, time_ns now,
                                                  int crowd_at_least) {
  // Both lists are in the order of accept (the request time-outs) or of the reply (the
  // waits after one), so the first match in each is its oldest; the search is bounded,
  // so that a flood at a limit costs each newcomer little.
  connection *oldest = nullptr;
  settings_.admit->with_address_counts([&](const auto &count) {
    const int at_least =
        crowd_at_least >= 0 ? crowd_at_least : 2 * count(make_address_key(peer)) + 2;
    for (const auto *list : {&view_.timers->waiting_for_request(), &view_.timers->lingering()}) {
      std::size_t looked = 0;
      for (connection *c = list->front(); c != nullptr && looked < EVICTION_SEARCH;
           c = std::remove_reference_t<decltype(*list)>::next(*c), ++looked) {
        // A request that has arrived and waits its turn in this round of events is not
        // idle: where silent clients come back at once, an honest client's connection
        // is soon older than all of theirs.
        // At an address's or a network's own limit, the places are the newcomer's own.
        const bool may_go = verdict != admit_verdict::over_total || at_least <= FEW_HELD_AT_LEAST ||
                            now - c->accepted_at >= IDLE_GRACE ||
                            (c->ticket.per_address && count(c->ticket.key) >= at_least);
        if (!may_go) {
          continue;  // the cheap test first: a crowd's newcomers look at many young ones
        }
        const bool unproductive = (c->state == phase::request && !has_input_waiting(*c)) ||
                                  c->state == phase::ping_linger;
        if (unproductive && counts_against(*c, peer, verdict)) {
          if (oldest == nullptr || c->accepted_at < oldest->accepted_at) {
            oldest = c;
          }
          break;
        }
      }
    }
  });
  return oldest;
}

bool admission_policy::has_input_waiting(const connection &c) {
  unsigned char first = 0;
  return ::recv(c.socket.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

time_ns admission_policy::quiet_since(const connection &c) {
  // A download's client may take nothing while its socket is full: what it took counts,
  // where the budget has counted it.
  return c.state == phase::download && c.budget.counted() && c.budget.delivered_at() > 0
             ? std::max(c.budget.delivered_at(), c.moved_at)
             : c.moved_at;
}

int admission_policy::crowd_at_least(const sockaddr_storage &peer) {
  int holds = 0;
  settings_.admit->with_address_counts(
      [&](const auto &count) { holds = count(make_address_key(peer)); });
  return 2 * holds + 2;
}

connection *admission_policy::least_productive_stream(const sockaddr_storage &peer,
                                                      admit_verdict verdict, time_ns now,
                                                      int crowd_at_least) {
  // First the stream that has moved nothing for the longest, if that is QUIET_STREAM or
  // more; else, from an address that holds at least twice the newcomer's connections
  // and two more, the one of the address that holds most that has moved nothing for
  // QUIET_FROM_CROWD: a crowd that comes back at once cannot keep its streams young,
  // and a crowd's own newcomers, holding about as many, do not churn each other.
  connection *quietest = nullptr;
  int quietest_rank = 0;
  settings_.admit->with_address_counts([&](const auto &count) {
    const int at_least =
        crowd_at_least >= 0 ? crowd_at_least : 2 * count(make_address_key(peer)) + 2;
    std::size_t looked = 0;
    for (connection *c = view_.timers->streams_checked().front();
         c != nullptr && looked < EVICTION_SEARCH;
         c = deadlines::progress_queue::next(*c), ++looked) {
      if ((c->state != phase::download && c->state != phase::upload) ||
          !counts_against(*c, peer, verdict)) {
        continue;
      }
      const time_ns quiet = now - quiet_since(*c);
      const int holds = c->ticket.per_address ? count(c->ticket.key) : 0;
      const int rank = quiet >= QUIET_STREAM                            ? ANY_SOURCE
                       : quiet >= QUIET_FROM_CROWD && holds >= at_least ? holds
                                                                        : 0;
      if (rank > 0 && (quietest == nullptr || rank > quietest_rank ||
                       (rank == quietest_rank && quiet_since(*c) < quiet_since(*quietest)))) {
        quietest = c;
        quietest_rank = rank;
      }
    }
  });
  return quietest;
}

connection *admission_policy::quietest_stream(const sockaddr_storage &peer, admit_verdict verdict,
                                              time_ns now, int crowd_at_least) {
  for (int tried = 0; tried < STREAMS_TRIED; ++tried) {
    connection *quietest = least_productive_stream(peer, verdict, now, crowd_at_least);
    if (quietest == nullptr) {
      return nullptr;
    }
    if (quietest->state == phase::download) {
      if (quietest->budget.counted()) {
        view_.recount(*quietest, now);  // its client may have read since its last count
      }
      // Its data waiting on the line keeps it, unless its client holds back a window it
      // does not take: a never-reader with a tiny receive buffer looks like a line
      // that lost a segment.
      // A client that took data at a reader's pace over its last spans has paused (its
      // program or its CPU), not stopped: its shut window is not a never-reader's, and
      // only the quiet span that holds for any source takes it.
      const time_ns quiet = now - quiet_since(*quietest);
      const bool was_reading =
          quietest->budget.delivery_rate() >= READING_PACE && quiet < QUIET_STREAM;
      if (quiet < QUIET_FROM_CROWD || was_reading ||
          (waits_on_line(quietest->socket.get()) && !window_nearly_shut(quietest->socket.get()))) {
        // It reads after all, or its data waits on the line with its client's window
        // open: not taken, and not looked at again for a while.
        quietest->moved_at = now;
        continue;
      }
    }
    if (quiet_streams_ > 0) {
      --quiet_streams_;  // told to the others when it closes
    }
    return quietest;
  }
  return nullptr;
}

bool admission_policy::serve_waiting_requests(time_ns now) {
  // The newest first: a request that came with the handshake waits on one accepted a
  // moment ago, where the oldest are clients that send nothing. Taken first, since
  // serving one takes it off the list.
  std::array<connection *, WAITING_SERVED> waiting{};
  std::size_t found = 0;
  std::size_t looked = 0;
  for (connection *c = view_.timers->waiting_for_request().back();
       c != nullptr && found < waiting.size() && looked < WAITING_LOOKED;
       c = deadlines::timer_queue::prev(*c), ++looked) {
    if (c->state == phase::request && has_input_waiting(*c)) {
      waiting[found++] = c;
    }
  }
  for (std::size_t i = 0; i < found; ++i) {
    connection &c = *waiting[i];
    if (c.socket && c.state == phase::request) {  // not closed by one served before it
      c.readable = true;
      view_.serve(c, now);
    }
  }
  return found > 0;
}

bool admission_policy::take_stream_place(connection &c, time_ns now) {
  unsigned char first = 0;
  if (c.parser.started() || ::recv(c.socket.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT) != 1 ||
      (first != REQUEST_DOWNLOAD && first != REQUEST_UPLOAD)) {
    return true;  // a probe, or nothing yet: answered in the place it has
  }
  if (settings_.admit->try_start_stream()) {
    c.holds_stream_place = true;
    return true;
  }
  // Its own connection is counted already: what it asks of a crowd is what it would have
  // asked as a newcomer.
  const int at_least = crowd_at_least(c.peer) - 2;
  connection *victim =
      quietest_stream(c.peer, admit_verdict::over_total, now, std::max(at_least, 2));
  if (victim == nullptr) {
    count_refusal(c.peer, admit_verdict::over_total, now);
    view_.close(c, end_kind::limit_total, now);
    return false;
  }
  report_eviction(*victim, admit_verdict::over_total, format_address(c.peer), now);
  victim->holds_stream_place = false;  // its place among the streams passes to the newcomer
  c.holds_stream_place = true;
  view_.close(*victim, end_kind::evicted, now);
  return true;
}

admit_verdict admission_policy::evict_for(const sockaddr_storage &peer, admit_verdict verdict,
                                          admission_ticket *ticket, time_ns now) {
  const bool kept_places =
      verdict == admit_verdict::over_total && settings_.admit->reserves_places();
  // Where the last places are kept, a connection accepted a moment ago (an honest
  // client's, whose request is on its way, as likely as a crowd's) goes only once the
  // requests that wait have been read.
  connection *victim = oldest_unproductive(peer, verdict, now, kept_places ? NONE_YOUNG : -1);
  // At the total limit the last places are not for streams: a stream gives its place
  // only to a stream's request, once that has come, so that a newcomer whose request
  // is on its way never has to look like a probe to take one.
  if (victim == nullptr && !kept_places) {
    victim = quietest_stream(peer, verdict, now);
  }
  if (victim == nullptr && kept_places) {
    if (serve_waiting_requests(now)) {
      // The requests that held the last places have been read: a stream's went among
      // the streams or was refused, a probe's was answered.
      verdict = settings_.admit->admit(peer, ticket);
      if (verdict != admit_verdict::over_total) {
        return verdict;
      }
    }
    victim = oldest_unproductive(peer, verdict, now);
  }
  if (victim == nullptr) {
    return verdict;
  }
  report_eviction(*victim, verdict, format_address(peer), now);
  // The victim's place goes straight to the newcomer: released and taken again, it
  // could go to a newcomer on another worker first.
  const admit_verdict taken = settings_.admit->admit_in_place_of(victim->ticket, peer, ticket);
  victim->ticket_passed = true;
  view_.close(*victim, end_kind::evicted, now);
  return taken;
}

admit_verdict admission_policy::admit_ahead_of_eviction(const sockaddr_storage &peer,
                                                        admission_ticket *ticket) {
  if (settings_.board == nullptr) {
    return admit_verdict::over_total;
  }
  // Counted before the newcomer is, as on its own worker.
  const int at_least = crowd_at_least(peer);
  const admit_verdict verdict =
      settings_.admit->admit_ahead(peer, ticket, eviction_board::PLACES_AHEAD);
  if (verdict == admit_verdict::admitted &&
      !settings_.board->ask_another(settings_.index, at_least)) {
    // Nobody has an idle connection to give: the limit holds as it is.
    settings_.admit->release(*ticket);
    return admit_verdict::over_total;
  }
  return verdict;
}

void admission_policy::on_board(time_ns now) {
  eviction_board &board = *settings_.board;
  const sockaddr_storage any{};
  board.serve_requests(settings_.index, [&](int at_least) {
    connection *victim = oldest_unproductive(any, admit_verdict::over_total, now, at_least);
    if (victim == nullptr && !settings_.admit->reserves_places()) {
      victim = quietest_stream(any, admit_verdict::over_total, now, at_least);
    }
    if (victim == nullptr) {
      return false;  // gone busy or closed since this worker published its count
    }
    report_eviction(*victim, admit_verdict::over_total, "a newcomer on another worker", now);
    view_.close(*victim, end_kind::evicted, now);  // its place goes back to the count
    return true;
  });
  const eviction_board::answers answers = board.take_answers(settings_.index);
  for (int i = 0; i < answers.given; ++i) {
    (void)ahead_.pop_front();  // its place is its own now
  }
  for (int i = 0; i < answers.refused; ++i) {
    connection *c = ahead_.pop_front();
    // Refused as at accept, unless its exchange has begun meanwhile: then it keeps its
    // place beyond the limit until it ends, and no one else is admitted before.
    if (c != nullptr && c->state == phase::request) {
      count_refusal(c->peer, admit_verdict::over_total, now);
      view_.close(*c, end_kind::limit_total, now);
    }
  }
}

time_ns admission_policy::next_quiet_count() const {
  if (settings_.board == nullptr ||
      (quiet_streams_ == 0 && view_.timers->streams_checked().empty())) {
    return -1;
  }
  return quiet_counted_at_ + QUIET_COUNT;
}

void admission_policy::on_quiet_count(time_ns now) {
  std::size_t quiet = 0;
  std::size_t quiet_crowd = 0;
  int most_held = 0;
  settings_.admit->with_address_counts([&](const auto &count) {
    std::size_t looked = 0;
    for (const connection *c = view_.timers->streams_checked().front();
         c != nullptr && looked < EVICTION_SEARCH;
         c = deadlines::progress_queue::next(*c), ++looked) {
      const time_ns still = now - quiet_since(*c);
      quiet += still >= QUIET_STREAM ? 1 : 0;
      const int holds = c->ticket.per_address ? count(c->ticket.key) : 0;
      if (still >= QUIET_FROM_CROWD && holds >= 2) {
        ++quiet_crowd;
        most_held = std::max(most_held, holds);
      }
    }
  });
  if (settings_.board != nullptr) {
    // Where the last places are kept from streams, none is given for a newcomer elsewhere.
    settings_.board->publish_quiet_crowd(
        settings_.index, settings_.admit->reserves_places() ? 0 : quiet_crowd, most_held);
  }
  if (quiet != quiet_streams_) {
    quiet_streams_ = quiet;
    on_idle_changed();
  }
  quiet_counted_at_ = now;
}

void admission_policy::on_idle_changed() {
  if (settings_.board != nullptr) {
    // Every idle connection waits for its request or after a probe reply, beside a few
    // that do not wait idly (a probe whose reply waits for room): a hint is all the
    // others need. Said at each change, so that no other worker asks for one that went
    // busy.
    // Beside them the streams that moved nothing at the last count: they may give their
    // place too.
    // (Where the last places are kept from streams, a stream gives its place only to a
    // stream's request on its own worker.)
    settings_.board->publish_idle(
        settings_.index,
        view_.timers->maybe_idle() + (settings_.admit->reserves_places() ? 0 : quiet_streams_));
  }
}

void admission_policy::on_close(connection &c) {
  on_idle_changed();
  ahead_.remove(c);
}

void admission_policy::report_eviction(const connection &victim, admit_verdict verdict,
                                       const std::string &newcomer, time_ns now) {
  const limit_hit hit = hit_of(verdict);
  worker_counts::add(*hit.evicted);
  report_throttled(eviction_events_, now, [&] {
    return std::string(hit.name) + " reached (" + std::to_string(hit.size) + " open): evicted " +
           format_address(victim.peer) + ", idle for " +
           std::to_string((now - victim.accepted_at) / NS_PER_MS) + " ms, for " + newcomer;
  });
}

void admission_policy::count_refusal(const sockaddr_storage &peer, admit_verdict verdict,
                                     time_ns now) {
  const limit_hit hit = hit_of(verdict);
  worker_counts::add(*hit.refused);
  report_throttled(*hit.events, now, [&] {
    return std::string(hit.name) + " reached (" + std::to_string(hit.size) + " open): refused " +
           format_address(peer);
  });
}

}  // namespace tarvik::server
