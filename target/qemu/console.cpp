/*
 * Turns ASCII text into CHAR16 in an 80-slot buffer for ConOut, and builds the numbered result
 * lines on top of it. Text flushes whenever only the terminator's slot is left and again at the
 * end of each call, so no text waits for a later call; Report counts checks and failures for
 * Summary.
 */
#include "target/qemu/console.h"

VOID Console::Flush() {
  if (Used_ == 0) {
    return;
  }
  Buffer_[Used_] = 0;
  Out_->OutputString(Out_, Buffer_);
  Used_ = 0;
}

VOID Console::Text(const char *Ascii) {
  for (; *Ascii != '\0'; ++Ascii) {
    // One slot stays free for the zero that Flush writes, so each OutputString gets at most 79
    // characters.
    if (Used_ + 1 >= sizeof(Buffer_) / sizeof(Buffer_[0])) {
      Flush();
    }
    // Going through unsigned char maps bytes above 0x7F to U+0080..U+00FF instead of
    // sign-extending them.
    Buffer_[Used_++] = static_cast<CHAR16>(static_cast<unsigned char>(*Ascii));
  }
  Flush();
}

VOID Console::Hex(UINT64 Value) {
  char Digits[19] = {'0', 'x'};
  char *End = Digits + sizeof(Digits) - 1;
  *End = '\0';
  char *At = End;
  // Digits are written backwards from the end: 0x1F gives F, then 1, then the prefix, "0x1F"; the
  // do-while prints 0 as "0x0".
  do {
    *--At = "0123456789ABCDEF"[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  *--At = 'x';
  *--At = '0';
  Text(At);
}

VOID Console::Decimal(UINT64 Value) {
  // 20 digits hold the largest UINT64, plus one for the zero.
  char Digits[21];
  char *At = Digits + sizeof(Digits) - 1;
  *At = '\0';
  do {
    *--At = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  Text(At);
}

BOOLEAN Report::Check(BOOLEAN Passed, const char *What) {
  ++Number_;
  if (!Passed) {
    ++Failed_;
  }
  Out_.Text(Passed ? "ok " : "not ok ");
  Out_.Decimal(Number_);
  Out_.Text(" - ");
  Out_.Line(What);
  return Passed;
}

BOOLEAN Report::Status(EFI_STATUS Actual, EFI_STATUS Wanted, const char *What) {
  const BOOLEAN Passed = Actual == Wanted;
  Check(Passed, What);
  if (!Passed) {
    Out_.Text("# status ");
    Out_.Hex(Actual);
    Out_.Text(", wanted ");
    Out_.Hex(Wanted);
    Out_.Line("");
  }
  return Passed;
}

VOID Report::Summary() {
  Out_.Decimal(Number_ - Failed_);
  Out_.Text(" passed, ");
  Out_.Decimal(Failed_);
  Out_.Line(" failed");
}
