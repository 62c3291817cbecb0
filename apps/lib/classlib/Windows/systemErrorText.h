/*
 * systemErrorText.h --
 *
 *    The text of the calling thread's last system error on Windows: the
 *    system's message, or "Error " and the code as eight hexadecimal digits
 *    when the system has none.  The Windows classes build their exceptions
 *    with it.
 */
#pragma once

namespace zel {

class String;
class RuntimeException;

void SystemErrorText(String &out);
/* A RuntimeException carrying that text. */
RuntimeException *NewSystemRuntimeException();

} // namespace zel
