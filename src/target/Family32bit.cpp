#include "target/Family32bit.h"

namespace {

const char* const NOT_AVAILABLE = "Command is not available for selected Family";
const char* const SELECT_NOT_AVAILABLE = "Command is not available for seleceted Family";

}  // namespace

Family32bit::Family32bit(Util* util)
    : BaseCommands(util, {
                             FAMILY_32,
                             true,  // refuseWideAddress: the low three bytes would reach another place
                             SELECT_NOT_AVAILABLE,  // selectCommand
                             NOT_AVAILABLE,         // selectRxCommand
                             NOT_AVAILABLE,         // selectTxCommand
                             NOT_AVAILABLE,         // selectCustomCommand
                         }) {}
