#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "HttpEndpoint.h"
#include "HttpToken.h"
#include "LineTotals.h"
#include "OperatorRequests.h"
#include "OperatorServer.h"
#include "OperatorView.h"
#include "StationControl.h"
#include "UnitFiles.h"

// Everything behind --http: the token, the operator's controls, the units' files, the server
// and the view that feeds it; with the ledger, the line's totals too.
class OperatorStation {
public:
    struct Settings {
        HttpEndpoint endpoint;
        std::string tokenFile;  // "" for the one kept beside the script
        std::string script;
        std::vector<std::string> devices;
        bool loop = false;
        std::string station;  // the host's name
        std::string ledger;   // the line ledger's connection string; "" without one
    };

    // Reads (or makes) the token and binds the port, serving nothing yet. Throws
    // std::runtime_error with the user's message.
    OperatorStation(const Settings& settings, std::ostream& console);

    void start() { server->start(*requests); }
    GangView& view() { return *pageView; }
    const StationControl& control() const { return controls; }
    OperatorServer& http() { return *server; }
    // Where the page is and where its token is kept.
    std::string banner() const;

private:
    HttpEndpoint endpoint;
    HttpToken token;
    bool tokenGiven;
    StationControl controls;
    UnitFiles files;
    std::unique_ptr<OperatorRequests> requests;
    std::unique_ptr<OperatorServer> server;
    std::unique_ptr<LineTotals> lineTotals;
    std::unique_ptr<OperatorView> pageView;
};
