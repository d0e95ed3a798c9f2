/*
 * Picks the server and the address that the tests use. Each server is resolved and placed in turn,
 * then pinged at that address, and the lowest time wins. A failure travels back as text in the
 * returned chosen_server, and each server leaves a candidate entry, answered or not.
 */
#include "server_choice.h"

#include <tarvik.h>

#include "failure_cause.h"

namespace tarvik::cli {

chosen_server place_server(const target &server, address_family family) {
  chosen_server placed;
  placed.host = server.host;
  placed.port = server.port;
  resolution found = resolve_host(server.host, family);
  if (found.addresses.empty()) {
    // The library's word for it, and the resolver's reason in the command's.
    placed.error = "DNS resolution failed";
    placed.cause = "cannot resolve " + server.host + ": " + found.error;
    return placed;
  }
  // Stays in place when no address accepts: the result then has an address and no error, and the
  // failure shows only in a later ping. A single address is returned without a connection attempt.
  placed.address = found.addresses.front();
  if (found.addresses.size() == 1) return placed;
  // As the library would, the addresses are tried in the resolver's order; the first
  // that accepts is the one the tests use.
  for (const std::string &address : found.addresses) {
    if (try_connect(address, server.port, DIAGNOSIS_CONNECT_TIMEOUT_MS).empty()) {
      placed.address = address;
      break;
    }
  }
  return placed;
}

chosen_server choose_server(const std::vector<target> &servers, address_family family) {
  chosen_server best;
  std::optional<double> best_ms;
  std::vector<server_candidate> candidates;
  for (const target &server : servers) {
    chosen_server placed = place_server(server, family);
    server_candidate candidate;
    candidate.host = server.host;
    candidate.label = host_port_label(server.host, server.port);
    candidate.address = placed.address;
    if (placed.address.empty()) {
      candidate.error = placed.cause;
    } else {
      // Drops the message of the previous server's ping.
      tarvik_init();
      double ms = tarvik_ping(placed.address.c_str(), server.port, CHOICE_PROBES);
      if (ms >= 0.0) {
        candidate.ping_ms = ms;
      } else {
        candidate.error = tarvik_last_error();
      }
    }
    // Strictly less, so a tie keeps the server named first: 12.0, 9.5, 9.5 picks the second.
    if (candidate.ping_ms && (!best_ms || *candidate.ping_ms < *best_ms)) {
      best_ms = candidate.ping_ms;
      best = placed;
    }
    candidates.push_back(candidate);
  }
  // Needs at least one server in the list, as front() is read here.
  if (!best_ms) {
    best = chosen_server{};
    best.host = servers.front().host;
    best.port = servers.front().port;
    best.error = "no server answered";
    best.cause = "none of the " + std::to_string(servers.size()) + " servers answered a probe";
  }
  // The time is compared too, because a server named twice has the same host and label: with 12.0
  // and 9.5 only the second is marked.
  for (server_candidate &candidate : candidates) {
    candidate.chosen = best_ms && candidate.host == best.host &&
                       candidate.label == host_port_label(best.host, best.port) &&
                       candidate.ping_ms == best_ms;
  }
  // Attached last, since best = placed replaces the whole object.
  best.candidates = std::move(candidates);
  return best;
}

}  // namespace tarvik::cli
