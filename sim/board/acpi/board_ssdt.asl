/*
 * Board identification table of the default board. It shares the firmware file with the Super I/O
 * table and is not installed by SioConfigDxe (its OEM table id is not "TOLMSIO").
 */
DefinitionBlock ("", "SSDT", 2, "BRDFW ", "BRDMISC", 0x00000001)
{
    Scope (\_SB)
    {
        Device (BRDI)
        {
            Name (_HID, "BRDF0001")
            Name (_UID, 0)
            Name (_STR, Unicode ("Default board"))
            Name (BREV, 0x01)
            Method (_STA, 0, NotSerialized)
            {
                Return (0x0B)
            }
        }
    }
}
