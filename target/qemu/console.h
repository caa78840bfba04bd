// Console output of the harness: ASCII text to ConOut (which the firmware mirrors to the serial
// port the host reads) and the numbered ok / not ok lines with their final count.
#pragma once

#include "firmware/uefi/system_table.h"

class Console {
public:
  explicit Console(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out) : Out_(Out) {}

  VOID Text(const char *Ascii);
  VOID Hex(UINT64 Value);
  VOID Decimal(UINT64 Value);
  VOID Line(const char *Ascii) {
    Text(Ascii);
    Text("\r\n");
  }

private:
  VOID Flush();

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out_;
  CHAR16 Buffer_[80] = {};
  UINTN Used_ = 0;
};

class Report {
public:
  explicit Report(Console &Out) : Out_(Out) {}

  // Prints "ok N - What" or "not ok N - What" and returns Passed.
  BOOLEAN Check(BOOLEAN Passed, const char *What);
  // The same for a service status, with the status on a comment line when it is not the one
  // wanted.
  BOOLEAN Status(EFI_STATUS Actual, EFI_STATUS Wanted, const char *What);
  VOID Summary();
  UINTN Failed() const { return Failed_; }

private:
  Console &Out_;
  UINTN Number_ = 0;
  UINTN Failed_ = 0;
};
