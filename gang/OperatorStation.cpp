/*
 * Builds the parts behind the operator page in the order they depend on each other. The server
 * binds first because its port names the cookie, and the view comes last because it feeds the
 * server. Nothing is answered until start().
 */
#include "OperatorStation.h"

#include <ctime>

namespace {

// An empty token file setting selects the token kept at the script's default path.
HttpToken tokenFor(const OperatorStation::Settings& settings) {
    return settings.tokenFile.empty() ? HttpToken::kept(HttpToken::defaultPath(settings.script))
                                      : HttpToken::fromFile(settings.tokenFile);
}

}  // namespace

OperatorStation::OperatorStation(const Settings& settings, std::ostream& console)
    : endpoint(settings.endpoint),
      token(tokenFor(settings)),
      tokenGiven(!settings.tokenFile.empty()),
      controls(settings.devices.size()) {
    // Declared after `requests` in the class, so it is destroyed first and its thread has ended
    // before the requests go.
    server = std::make_unique<OperatorServer>(endpoint);
    // Named after the port, so two stations on one host keep their cookies apart.
    requests = std::make_unique<OperatorRequests>(token, controls, files,
                                                  "trelvo_gang_" + std::to_string(server->port()),
                                                  endpoint.loopback);
    if (!settings.ledger.empty()) lineTotals = std::make_unique<LineTotals>(settings.ledger);
    // The view calls publish() while it is built, ahead of start().
    pageView = std::make_unique<OperatorView>(
        StationState(settings.devices, settings.station, settings.script, settings.loop,
                     std::time(nullptr)),
        *server, controls, files, console, lineTotals.get());
}

std::string OperatorStation::banner() const {
    return "Operator page: " + endpoint.url(server->port()) +
           (tokenGiven ? " (its controls need the token of --http-token)"
                       : " (its controls need the token in " + token.file() + ")");
}
