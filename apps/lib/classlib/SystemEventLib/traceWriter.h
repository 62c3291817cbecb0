/*
 * traceWriter.h --
 *
 *    A writer that passes everything to the writer it owns and, when the
 *    logger admits its level, traces each call into the log:
 *    TraceWriter: "<bytes>", TraceWriter::Flush, TraceWriter::Close.
 */
#pragma once

#include "classlib/IO/writer.h"

namespace zel {
namespace SystemEventLib {

class Logger;

class TraceWriter : public IO::WriterImpl
{
public:
   TraceWriter(Logger *logger, int32_t level, IO::Writer *target);
   ~TraceWriter() override;

   void ToString(String &out) const override;
   int32_t Write(const char *bytes, int32_t count) override;
   void Flush() override;
   void Close() override;

private:
   bool Admits() const;

   Logger *mLogger;
   int32_t mLevel;
   IO::Writer *mTarget;
};

IO::Writer *CreateTraceWriter(Logger *logger, int32_t level, IO::Writer *target);

} // namespace SystemEventLib
} // namespace zel
