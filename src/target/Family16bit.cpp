/*
 * Fixes what the 16-bit families hand to BaseCommands: the FAMILY_16 tag, the refusal of wide
 * addresses and one refusal text per select operation. Only the selectRxCommand text carries the
 * error prefix, so the two constants are not interchangeable.
 */
#include "target/Family16bit.h"

namespace {

const char* const NOT_AVAILABLE = "Command is not available for selected Family";
const char* const RX_NOT_AVAILABLE = "[ERROR_MESSAGE]Command is not available for selected Family";

}  // namespace

Family16bit::Family16bit(bool crypto, bool g871x, Util* util)
    : BaseCommands(util,
                   {
                       FAMILY_16,
                       true,  // refuseWideAddress: a wider address would reach another place
                       NOT_AVAILABLE,     // selectCommand
                       RX_NOT_AVAILABLE,  // selectRxCommand
                       NOT_AVAILABLE,     // selectTxCommand
                       NOT_AVAILABLE,     // selectCustomCommand
                   }),
      crypto(crypto),
      g871x(g871x) {}
