#pragma once
// What the executors see of a command builder: one packet per select call.

#include <cstdint>
#include <string>
#include <vector>

#include "util/Records.h"

class TargetInterface {
public:
    virtual ~TargetInterface() = default;

    // Each select operation empties the command buffer and builds one packet,
    // or throws std::runtime_error with the family's refusal text.
    virtual void selectRxCommand(CommandParams* command, DataBlock* block) = 0;
    virtual void selectCustomCommand(CommandParams* command, std::vector<uint8_t>* bytes) = 0;
    virtual void selectCommand(CommandParams* command) = 0;
    virtual void selectTxCommand(CommandParams* command, uint32_t address, uint32_t length) = 0;
    // Valid and unchanged until the next select operation.
    virtual std::vector<uint8_t>* retPtrCommandBuffer() = 0;
    // Data bytes the answer carries after its response code; 0 when no answer comes.
    virtual uint8_t retNumOfResponse(CommandParams* command) = 0;
};
