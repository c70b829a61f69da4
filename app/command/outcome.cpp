#include "app/command/outcome.h"

#include "modbus/modnet.h"

namespace command {

Result resultOf(int16_t status) {
  Result result;
  if (status == 0) return result;
  if (status == modTimeout) {
    result.outcome = Outcome::timedOut;
  } else if (status == modInvalidReply) {
    result.outcome = Outcome::invalidReply;
    result.reason = replyFaultText(modReplyFault);
  } else if (status == modRequestTooLong || status < 0) {
    result.outcome = Outcome::tooLong;
  } else {
    result.outcome = Outcome::exception;
    result.code = status;
    result.reason = exceptionText(status);
  }
  return result;
}

}  // namespace command
