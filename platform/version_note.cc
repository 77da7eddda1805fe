// The version note that every program and shared library of the project carries, so that the
// version of a file on disk can be read without running it (platform/file_version.h reads it).
//
//   | namesz u32 = 12 | descsz u32 = 8 | type u32 = 1 |
//   | "VaskFolders" NUL (12 bytes)                     |
//   | major u16 | minor u16 | release u16 | build u16 |   (little-endian, 32 bytes in all)
//
// The section is allocated, so it lands in a PT_NOTE segment and survives `strip`. It is written
// in assembly rather than as a variable: a sanitizer build would pad an instrumented variable with
// a red zone, and the compiler may drop what no code refers to. CMake links this file as an object
// (qx_add_version_note), not from an archive, because the linker takes nothing from an archive
// that no symbol asks for.

#define QX_NOTE_TEXT(x) #x
#define QX_NOTE_NUMBER(x) QX_NOTE_TEXT(x)

// Name and type must match VersionNoteName and VersionNoteType in platform/file_version.h.
__asm__(".pushsection .note.vaskfolders.version, \"a\", %note\n"
        "\t.balign 4\n"
        "\t.4byte 12\n"
        "\t.4byte 8\n"
        "\t.4byte 1\n"
        "\t.asciz \"VaskFolders\"\n"
        "\t.balign 4\n"
        "\t.2byte " QX_NOTE_NUMBER(QX_VERSION_MAJOR) "\n"
        "\t.2byte " QX_NOTE_NUMBER(QX_VERSION_MINOR) "\n"
        "\t.2byte " QX_NOTE_NUMBER(QX_VERSION_RELEASE) "\n"
        "\t.2byte " QX_NOTE_NUMBER(QX_VERSION_BUILD) "\n"
        "\t.balign 4\n"
        "\t.popsection\n");
