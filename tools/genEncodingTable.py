#!/usr/bin/python3
"""Generates the encoding registry rows of lib/unicode/unicodeSimpleTypes.cpp.

Row order, values, MIBenums and the supported set are fixed here; the alias
lists and most Windows code pages come from the converter library's alias table
(read through `uconv --canon --list-code NAME`), so a rerun after an ICU upgrade
refreshes aliases without moving a value. Usage:

    tools/genEncodingTable.py > rows.inc    # paste between the markers in the .cpp
"""
import re
import subprocess

MAX_NAMES = 21

# Preferred names in row order: IANA registry order (by MIBenum), with the
# converter-specific sets beside their relatives.
ROW_NAMES = [
    "ASCII", "ISO-8859-1", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5", "ISO-8859-6",
    "ASMO-708", "ISO-8859-7", "ibm-813_P100-1995", "ISO-8859-8", "ISO-8859-9", "ISO-8859-10",
    "ISO_6937-2-add", "JIS_X0201", "JIS_Encoding", "Shift_JIS", "ibm-943_P130-1999", "EUC-JP",
    "ibm-33722_P12A_P12A-2004_U2", "Extended_UNIX_Code_Fixed_Width_for_Japanese", "BS_4730",
    "SEN_850200_C", "IT", "ES", "DIN_66003", "NS_4551-1", "NF_Z_62-010", "ISO-10646-UTF-1",
    "ISO_646.basic:1983", "INVARIANT", "ISO_646.irv:1983", "NATS-SEFI", "NATS-SEFI-ADD",
    "NATS-DANO", "NATS-DANO-ADD", "SEN_850200_B", "KS_C_5601-1987", "windows-949-2000",
    "ibm-1363_P11B-1998", "ISO-2022-KR", "ISO-2022-JP", "ISO-2022-JP-1", "ISO-2022-JP-2",
    "JIS_C6220-1969-jp", "JIS_C6220-1969-ro", "PT", "greek7-old", "latin-greek",
    "NF_Z_62-010_(1973)", "Latin-greek-1", "ISO_5427", "JIS_C6226-1978", "BS_viewdata", "INIS",
    "INIS-8", "INIS-cyrillic", "ISO_5427:1981", "ISO_5428:1980", "GB_1988-80", "GB_2312-80",
    "NS_4551-2", "videotex-suppl", "PT2", "ES2", "MSZ_7795.3", "JIS_C6226-1983", "greek7",
    "ASMO_449", "iso-ir-90", "JIS_C6229-1984-a", "JIS_C6229-1984-b", "JIS_C6229-1984-b-add",
    "JIS_C6229-1984-hand", "JIS_C6229-1984-hand-add", "JIS_C6229-1984-kana", "ISO_2033-1983",
    "ANSI_X3.110-1983", "T.61-7bit", "T.61-8bit", "ECMA-cyrillic", "CSA_Z243.4-1985-1",
    "CSA_Z243.4-1985-2", "CSA_Z243.4-1985-gr", "ISO-8859-6-E", "ISO-8859-6-I", "T.101-G2",
    "ISO-8859-8-E", "ISO-8859-8-I", "CSN_369103", "JUS_I.B1.002", "IEC_P27-1", "JUS_I.B1.003-serb",
    "JUS_I.B1.003-mac", "greek-ccitt", "NC_NC00-10:81", "ISO_6937-2-25", "GOST_19768-74",
    "ISO_8859-supp", "ISO_10367-box", "latin-lap", "JIS_X0212-1990", "DS_2089", "us-dk", "dk-us",
    "KSC5636", "UNICODE-1-1-UTF-7", "ISO-2022-CN", "ISO-2022-CN-EXT", "UTF-8", "ISO-8859-13",
    "ISO-8859-14", "ISO-8859-15", "ibm-874", "ISO-8859-16", "GBK", "ibm-1386", "GB18030",
    "OSD_EBCDIC_DF04_15", "OSD_EBCDIC_DF03_IRV", "OSD_EBCDIC_DF04_1", "ISO-11548-1", "KZ-1048",
    "ISO-10646-UCS-2", "ISO-10646-UCS-4", "ISO-10646-UCS-Basic", "ISO-10646-Unicode-Latin1",
    "ISO-10646-J-1", "ISO-Unicode-IBM-1261", "ISO-Unicode-IBM-1268", "ISO-Unicode-IBM-1276",
    "ISO-Unicode-IBM-1264", "ISO-Unicode-IBM-1265", "UNICODE-1-1", "SCSU", "UTF-7", "UTF-16BE",
    "UTF-16LE", "UTF-16", "CESU-8", "UTF-32", "UTF-32BE", "UTF-32LE", "BOCU-1",
    "ISO-8859-1-Windows-3.0-Latin-1", "ISO-8859-1-Windows-3.1-Latin-1",
    "ISO-8859-2-Windows-Latin-2", "ISO-8859-9-Windows-Latin-5", "hp-roman8",
    "Adobe-Standard-Encoding", "Ventura-US", "Ventura-International", "DEC-MCS", "IBM850",
    "PC8-Danish-Norwegian", "IBM862", "PC8-Turkish", "IBM-Symbols", "IBM-Thai", "HP-Legal",
    "HP-Pi-font", "HP-Math8", "Adobe-Symbol-Encoding", "HP-DeskTop", "Ventura-Math",
    "Microsoft-Publishing", "Windows-31J", "GB2312", "Big5", "ibm-1373_P100-2002", "macintosh",
    "IBM037", "IBM038", "IBM273", "IBM274", "IBM275", "IBM277", "IBM278", "IBM280", "IBM281",
    "IBM284", "IBM285", "IBM290", "IBM297", "IBM420", "IBM423", "IBM424", "IBM437", "IBM500",
    "IBM851", "IBM852", "IBM855", "IBM857", "IBM860", "IBM861", "IBM863", "IBM864", "IBM865",
    "IBM868", "IBM869", "IBM870", "IBM871", "IBM880", "IBM891", "IBM903", "IBM904", "IBM905",
    "IBM918", "IBM1026", "EBCDIC-AT-DE", "EBCDIC-AT-DE-A", "EBCDIC-CA-FR", "EBCDIC-DK-NO",
    "EBCDIC-DK-NO-A", "EBCDIC-FI-SE", "EBCDIC-FI-SE-A", "EBCDIC-FR", "EBCDIC-IT", "EBCDIC-PT",
    "EBCDIC-ES", "EBCDIC-ES-A", "EBCDIC-ES-S", "EBCDIC-UK", "EBCDIC-US", "UNKNOWN-8BIT", "MNEMONIC",
    "MNEM", "VISCII", "VIQR", "KOI8-R", "HZ-GB-2312", "IBM866", "IBM775", "KOI8-U", "IBM00858",
    "IBM00924", "IBM01140", "IBM01141", "IBM01142", "IBM01143", "IBM01144", "IBM01145", "IBM01146",
    "IBM01147", "IBM01148", "IBM01149", "Big5-HKSCS", "ibm-5471_P100-2006", "IBM1047", "PTCP154",
    "Amiga-1251", "KOI7-switched", "BRF", "TSCII", "windows-1250", "windows-1251", "windows-1252",
    "windows-1253", "windows-1254", "windows-1255", "windows-1256", "windows-1257", "windows-1258",
    "TIS-620", "Windows-709", "Windows-710", "Windows-720", "Windows-737", "cp875", "Windows-1361",
    "Windows-10000", "Windows-10001", "Windows-10002", "Windows-10003", "Windows-10004",
    "Windows-10005", "Windows-10006", "Windows-10007", "Windows-10008", "Windows-10010",
    "Windows-10017", "Windows-10021", "Windows-10029", "Windows-10079", "Windows-10081",
    "Windows-10082", "Windows-20000", "Windows-20001", "Windows-20002", "Windows-20003",
    "Windows-20004", "Windows-20005", "Windows-20105", "Windows-20106", "Windows-20107",
    "Windows-20108", "Windows-20269", "Windows-20833", "Windows-20949", "cp1025", "Windows-21027",
    "Windows-29001", "iso-8859-8-i", "csISO2022JP", "ISO-2022-JP", "Windows-50229", "Windows-50930",
    "Windows-50931", "Windows-50933", "Windows-50935", "Windows-50936", "Windows-50937",
    "Windows-50939", "EUC-CN", "Windows-51950", "Windows-57002", "Windows-57003", "Windows-57004",
    "Windows-57005", "Windows-57006", "Windows-57007", "Windows-57008", "Windows-57009",
    "Windows-57010", "Windows-57011",
]

# Values fixed by the rest of the system; everything else is numbered in row
# order from 42, except the converter-specific rows, which sit at the top.
FIXED_VALUES = {
    "UTF-8": 0, "UTF-16LE": 1, "UTF-16BE": 2, "UTF-16": 3, "UTF-32LE": 4, "UTF-32BE": 5, "UTF-32": 6,
    "ASCII": 7, "ISO-8859-1": 8, "ISO-8859-2": 9, "ISO-8859-3": 10, "ISO-8859-4": 11, "ISO-8859-5": 12,
    "ISO-8859-6": 13, "ASMO-708": 13, "ISO-8859-7": 14, "ISO-8859-8": 15, "ISO-8859-9": 16,
    "ISO-8859-10": 17, "ISO-8859-13": 18, "ISO-8859-14": 19, "ISO-8859-15": 20, "GB18030": 21,
    "Big5": 22, "Big5-HKSCS": 23, "GBK": 24, "GB2312": 25, "ISO-2022-CN": 26, "Shift_JIS": 27,
    "EUC-JP": 28, "ISO-2022-JP": 29, "ISO-2022-JP-1": 30, "ISO-2022-JP-2": 31, "ISO-2022-KR": 32,
    "windows-1250": 33, "windows-1251": 34, "windows-1252": 35, "windows-1253": 36, "windows-1254": 37,
    "windows-1255": 38, "windows-1256": 39, "windows-1257": 40, "windows-1258": 41,
    "ibm-813_P100-1995": 315, "ibm-943_P130-1999": 316, "ibm-33722_P12A_P12A-2004_U2": 317,
    "windows-949-2000": 318, "ibm-1363_P11B-1998": 319, "ibm-1386": 320, "ibm-1373_P100-2002": 321,
    "ibm-5471_P100-2006": 322, "ibm-874": 323,
}

SUPPORTED = set(
    ["ASCII"] + ["ISO-8859-%d" % i for i in range(1, 11)] + ["ASMO-708", "Shift_JIS",
    "ibm-943_P130-1999", "ISO_646.irv:1983", "KS_C_5601-1987", "windows-949-2000",
    "ibm-1363_P11B-1998", "ISO-2022-JP", "ISO-8859-6-E", "ISO-8859-6-I", "ISO-8859-8-E",
    "ISO-8859-8-I", "UTF-8", "ISO-8859-13", "ISO-8859-14", "ISO-8859-15", "ibm-874", "GBK", "ibm-1386",
    "ISO-10646-UCS-2", "ISO-10646-UCS-4", "SCSU", "UTF-7", "UTF-16BE", "UTF-16LE", "UTF-16", "CESU-8",
    "UTF-32", "UTF-32BE", "UTF-32LE", "BOCU-1", "IBM850", "IBM862", "Windows-31J", "Big5",
    "ibm-1373_P100-2002", "IBM437", "IBM852", "IBM857", "HZ-GB-2312", "IBM866", "IBM775", "IBM00858",
    "TIS-620", "Windows-720", "Windows-737", "csISO2022JP"]
    + ["windows-%d" % i for i in range(1250, 1259)] + ["Windows-%d" % i for i in range(57002, 57012)])

# IANA MIBenums (registry order), keyed by preferred name; rows absent have none.
MIBENUMS = {}
def _mib(start, names):
    for i, n in enumerate(names):
        MIBENUMS[n] = start + i
_mib(3, ["ASCII", "ISO-8859-1", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5", "ISO-8859-6"])
MIBENUMS["ASMO-708"] = 9
_mib(10, ["ISO-8859-7", "ISO-8859-8", "ISO-8859-9", "ISO-8859-10", "ISO_6937-2-add", "JIS_X0201",
          "JIS_Encoding", "Shift_JIS", "EUC-JP", "Extended_UNIX_Code_Fixed_Width_for_Japanese", "BS_4730",
          "SEN_850200_C", "IT", "ES", "DIN_66003", "NS_4551-1", "NF_Z_62-010", "ISO-10646-UTF-1",
          "ISO_646.basic:1983", "INVARIANT", "ISO_646.irv:1983", "NATS-SEFI", "NATS-SEFI-ADD", "NATS-DANO",
          "NATS-DANO-ADD", "SEN_850200_B", "KS_C_5601-1987", "ISO-2022-KR"])
MIBENUMS["ISO-2022-JP"] = 39
_mib(40, ["ISO-2022-JP-2", "JIS_C6220-1969-jp", "JIS_C6220-1969-ro", "PT", "greek7-old", "latin-greek",
          "NF_Z_62-010_(1973)", "Latin-greek-1", "ISO_5427", "JIS_C6226-1978", "BS_viewdata", "INIS", "INIS-8",
          "INIS-cyrillic", "ISO_5427:1981", "ISO_5428:1980", "GB_1988-80", "GB_2312-80", "NS_4551-2",
          "videotex-suppl", "PT2", "ES2", "MSZ_7795.3", "JIS_C6226-1983", "greek7", "ASMO_449", "iso-ir-90",
          "JIS_C6229-1984-a", "JIS_C6229-1984-b", "JIS_C6229-1984-b-add", "JIS_C6229-1984-hand",
          "JIS_C6229-1984-hand-add", "JIS_C6229-1984-kana", "ISO_2033-1983", "ANSI_X3.110-1983",
          "T.61-7bit", "T.61-8bit", "ECMA-cyrillic", "CSA_Z243.4-1985-1", "CSA_Z243.4-1985-2",
          "CSA_Z243.4-1985-gr", "ISO-8859-6-E", "ISO-8859-6-I", "T.101-G2", "ISO-8859-8-E", "ISO-8859-8-I",
          "CSN_369103", "JUS_I.B1.002", "IEC_P27-1", "JUS_I.B1.003-serb", "JUS_I.B1.003-mac",
          "greek-ccitt", "NC_NC00-10:81", "ISO_6937-2-25", "GOST_19768-74", "ISO_8859-supp",
          "ISO_10367-box", "latin-lap", "JIS_X0212-1990", "DS_2089", "us-dk", "dk-us", "KSC5636",
          "UNICODE-1-1-UTF-7", "ISO-2022-CN", "ISO-2022-CN-EXT", "UTF-8"])
_mib(109, ["ISO-8859-13", "ISO-8859-14", "ISO-8859-15", "ISO-8859-16", "GBK", "GB18030",
           "OSD_EBCDIC_DF04_15", "OSD_EBCDIC_DF03_IRV", "OSD_EBCDIC_DF04_1", "ISO-11548-1", "KZ-1048"])
_mib(1000, ["ISO-10646-UCS-2", "ISO-10646-UCS-4", "ISO-10646-UCS-Basic", "ISO-10646-Unicode-Latin1",
            "ISO-10646-J-1", "ISO-Unicode-IBM-1261", "ISO-Unicode-IBM-1268", "ISO-Unicode-IBM-1276",
            "ISO-Unicode-IBM-1264", "ISO-Unicode-IBM-1265", "UNICODE-1-1", "SCSU", "UTF-7", "UTF-16BE",
            "UTF-16LE", "UTF-16", "CESU-8", "UTF-32", "UTF-32BE", "UTF-32LE", "BOCU-1"])
_mib(2000, ["ISO-8859-1-Windows-3.0-Latin-1", "ISO-8859-1-Windows-3.1-Latin-1",
            "ISO-8859-2-Windows-Latin-2", "ISO-8859-9-Windows-Latin-5", "hp-roman8",
            "Adobe-Standard-Encoding", "Ventura-US", "Ventura-International", "DEC-MCS", "IBM850",
            "IBM852", "IBM437", "PC8-Danish-Norwegian", "IBM862", "PC8-Turkish", "IBM-Symbols", "IBM-Thai",
            "HP-Legal", "HP-Pi-font", "HP-Math8", "Adobe-Symbol-Encoding", "HP-DeskTop", "Ventura-Math",
            "Microsoft-Publishing", "Windows-31J", "GB2312", "Big5", "macintosh", "IBM037", "IBM038",
            "IBM273", "IBM274", "IBM275", "IBM277", "IBM278", "IBM280", "IBM281", "IBM284", "IBM285",
            "IBM290", "IBM297", "IBM420", "IBM423", "IBM424", "IBM500", "IBM851", "IBM855", "IBM857",
            "IBM860", "IBM861", "IBM863", "IBM864", "IBM865", "IBM868", "IBM869", "IBM870", "IBM871",
            "IBM880", "IBM891", "IBM903", "IBM904", "IBM905", "IBM918", "IBM1026", "EBCDIC-AT-DE",
            "EBCDIC-AT-DE-A", "EBCDIC-CA-FR", "EBCDIC-DK-NO", "EBCDIC-DK-NO-A", "EBCDIC-FI-SE",
            "EBCDIC-FI-SE-A", "EBCDIC-FR", "EBCDIC-IT", "EBCDIC-PT", "EBCDIC-ES", "EBCDIC-ES-A",
            "EBCDIC-ES-S", "EBCDIC-UK", "EBCDIC-US", "UNKNOWN-8BIT", "MNEMONIC", "MNEM", "VISCII", "VIQR",
            "KOI8-R", "HZ-GB-2312", "IBM866", "IBM775", "KOI8-U", "IBM00858", "IBM00924", "IBM01140",
            "IBM01141", "IBM01142", "IBM01143", "IBM01144", "IBM01145", "IBM01146", "IBM01147", "IBM01148",
            "IBM01149", "Big5-HKSCS", "IBM1047", "PTCP154", "Amiga-1251", "KOI7-switched", "BRF", "TSCII"])
_mib(2250, ["windows-%d" % i for i in range(1250, 1259)] + ["TIS-620"])
# Converter rows that are spellings of registered sets carry the set's number.
LATE_MIBENUMS = {"iso-8859-8-i": 85, "csISO2022JP": 39, "EUC-CN": 2025}

# The rows whose names the rest of the system quotes are written out in full.
EXPLICIT_NAMES = {
    "UTF-8": ["UTF-8", "ibm-1208", "ibm-1209", "ibm-5304", "ibm-5305", "ibm-13496", "ibm-13497", "ibm-17592",
              "ibm-17593", "cp1208"],
    "UTF-16LE": ["UTF-16LE", "x-utf-16le", "ibm-1202", "ibm-1203", "ibm-13490", "ibm-13491", "ibm-17586",
                 "ibm-17587", "ibm-21682", "ibm-21683", "ibm-25778", "ibm-25779", "ibm-29874", "ibm-29875",
                 "UTF16_LittleEndian", "UnicodeLittleUnmarked"],
    "UTF-16BE": ["UTF-16BE", "x-utf-16be", "ibm-1200", "ibm-1201", "ibm-13488", "ibm-13489", "ibm-17584",
                 "ibm-17585", "ibm-21680", "ibm-21681", "ibm-25776", "ibm-25777", "ibm-29872", "ibm-29873",
                 "ibm-61955", "ibm-61956", "cp1200", "cp1201", "UTF16_BigEndian", "UnicodeBigUnmarked"],
    "UTF-16": ["UTF-16"],
    "UTF-32LE": ["UTF-32LE", "UTF32_LittleEndian", "ibm-1234", "ibm-1235"],
    "UTF-32BE": ["UTF-32BE", "UTF32_BigEndian", "ibm-1232", "ibm-1233", "ibm-9424"],
    "UTF-32": ["UTF-32"],
    "ASCII": ["ANSI_X3.4-1968", "iso-ir-6", "ANSI_X3.4-1986", "ISO_646.irv:1991", "ASCII", "ISO646-US",
              "US-ASCII", "us", "IBM367", "cp367", "csASCII", "646", "ascii7"],
    "ISO-8859-1": ["ISO_8859-1:1987", "iso-ir-100", "ISO_8859-1", "ISO-8859-1", "latin1", "l1", "IBM819",
                   "CP819", "csISOLatin1", "8859_1", "819"],
    "GB18030": ["GB18030", "ibm-1392"],
    "Big5": ["Big5", "csBig5", "windows-950", "windows-950-2000", "x-big5"],
    "GBK": ["GBK", "CP936", "MS936", "windows-936", "windows-936-2000"],
}

# Names the system's iconv knows these sets by, which the alias table lacks;
# the iconv engine tries a row's other names when the preferred one is refused.
EXTRA_ALIASES = {
    "KS_C_5601-1987": ["cp949", "UHC"],
    "windows-949-2000": ["cp949", "UHC"],
    "ibm-1363_P11B-1998": ["cp949", "UHC"],
    "ibm-1373_P100-2002": ["cp950"],
}

# Code pages fixed by the rest of the system (-1: none), where the alias table
# would say otherwise.
FIXED_CODE_PAGES = {
    "UTF-8": 65001, "UTF-16LE": 1200, "UTF-16BE": 1201, "UTF-16": -1, "UTF-32LE": 12000, "UTF-32BE": 12001,
    "UTF-32": -1, "ASCII": 20127, "ISO-8859-1": 28591, "ISO-8859-10": -1, "ISO-8859-13": 28603,
    "ISO-8859-14": -1, "ISO-8859-15": 28605, "GB18030": 54936, "Big5": 950, "Big5-HKSCS": -1, "GBK": 936,
    "GB2312": -1, "ISO-2022-CN": 50227, "Shift_JIS": 932, "EUC-JP": 20932, "ISO-2022-JP": 50220,
    "ISO-2022-JP-1": -1, "ISO-2022-JP-2": -1, "ISO-2022-KR": 50225,
    # Windows code pages that the alias table does not tag.
    "IBM037": 37, "IBM273": 20273, "IBM277": 20277, "IBM278": 20278, "IBM280": 20280, "IBM284": 20284,
    "IBM285": 20285, "IBM290": 20290, "IBM297": 20297, "IBM420": 20420, "IBM424": 20424, "IBM500": 500,
    "IBM860": 860, "IBM863": 863, "IBM864": 864, "IBM865": 865, "IBM870": 870, "IBM871": 20871,
    "IBM905": 20905, "IBM1026": 1026, "IBM00924": 20924, "IBM1047": 1047, "HZ-GB-2312": 52936,
    "EUC-CN": 51936, "csISO2022JP": 50221, "cp875": 875, "cp1025": 21025, "iso-8859-8-i": 38598,
    "IBM01140": 1140, "IBM01141": 1141, "IBM01142": 1142, "IBM01143": 1143, "IBM01144": 1144,
    "IBM423": 20423, "IBM-Thai": 20838, "T.61-8bit": 20261, "ISO-8859-8-I": 38598, "windows-949-2000": 949,
    "ISO_646.irv:1983": 20127, "IBM01145": 1145, "IBM01146": 1146, "IBM01147": 1147, "IBM01148": 1148, "IBM01149": 1149,
}


def Values():
    out, nextValue, seen = [], 42, set()
    for n in ROW_NAMES:
        if n in FIXED_VALUES and (n not in seen or n == "ASMO-708"):
            out.append(FIXED_VALUES[n])
        else:
            out.append(nextValue)
            nextValue += 1
        seen.add(n)
    assert nextValue == 315, nextValue
    return out


def AliasTable(name):
    """(aliases in table order, {alias: tags}) for a name, or None."""
    r = subprocess.run(["uconv", "--canon", "--list-code", name], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    lines = r.stdout.splitlines()[1:]
    aliases, tags = [], {}
    for line in lines:
        m = re.match(r"\s*(\S+)\s*(?:\{([^}]*)\})?", line)
        if m:
            aliases.append(m.group(1))
            tags[m.group(1)] = (m.group(2) or "").split()
    return aliases, tags


def Names(pref, preferredNames, usedConverters):
    if pref in EXPLICIT_NAMES:
        table = AliasTable(pref)
        if table:
            usedConverters.add(table[0][0])
        return EXPLICIT_NAMES[pref]
    if pref == "ASMO-708":
        return [pref]
    table = AliasTable(pref)
    if table is None:
        return [pref]
    aliases, tags = table
    canon = aliases[0]
    aliases = aliases[1:]
    registry = [a for a in aliases if "IANA*" in tags[a]]
    # A row that shares its converter with an earlier row is a spelling of its own, not the registry entry.
    shared = canon in usedConverters
    usedConverters.add(canon)
    reg = pref
    if registry and not shared and (registry[0] == pref or registry[0] not in preferredNames):
        reg = registry[0]
    iana = [a for a in aliases if any(t.startswith("IANA") for t in tags[a])]
    rest = [a for a in aliases if a not in iana] + [canon]
    names = []
    for a in [reg, pref] + iana + rest + EXTRA_ALIASES.get(pref, []):
        if a in names or (a != pref and a in preferredNames):
            continue
        names.append(a)
    if len(names) > MAX_NAMES:
        extra = [a for a in EXTRA_ALIASES.get(pref, []) if a in names]
        names = [a for a in names if a not in extra][:MAX_NAMES - len(extra)] + extra
        assert pref in names
    return names


def CodePage(pref, shared):
    if pref in FIXED_CODE_PAGES:
        return FIXED_CODE_PAGES[pref]
    m = re.fullmatch(r"[Ww]indows-(\d+)", pref)
    if m:
        return int(m.group(1))
    table = AliasTable(pref)
    if table and not shared:
        aliases, tags = table
        for a in aliases:
            m = re.fullmatch(r"windows-(\d+)", a)
            if m and "WINDOWS*" in tags[a]:
                return int(m.group(1))
    return -1


def main():
    values = Values()
    seen = set()
    usedConverters = set()
    rows = []
    for i, (pref, value) in enumerate(zip(ROW_NAMES, values)):
        # A later row's preferred name must stay that row's: an earlier row
        # listing it would take its lookups.
        preferredNames = set(ROW_NAMES[i + 1:]) - {pref}
        late = pref in seen
        seen.add(pref)
        table = AliasTable(pref)
        shared = table is not None and table[0][0] in usedConverters
        names = Names(pref, preferredNames, usedConverters) if not late else [pref]
        mib = LATE_MIBENUMS.get(pref, MIBENUMS.get(pref, -1)) if not late else 39
        if pref == "ASMO-708":
            cp = 708
        elif late:
            cp = 50222
        else:
            cp = CodePage(pref, shared)
        supported = pref in SUPPORTED and not late
        rows.append((mib, cp, value, supported, names.index(pref), names))
    for mib, cp, value, supported, prefIndex, names in rows:
        head = "   { %d, %d, %d, %s, %d, {" % (mib, cp, value, "true" if supported else "false", prefIndex)
        line, lines = head, []
        for n in names:
            item = ' "%s",' % n
            if len(line) + len(item) > 116:
                lines.append(line)
                line = "        "
            line += item
        lines.append(line[:-1] + " } },")
        print("\n".join(lines))
    import sys
    print("rows %d, no MIBenum %d, no code page %d, supported %d, max names %d" % (
        len(rows), sum(r[0] == -1 for r in rows), sum(r[1] == -1 for r in rows), sum(r[3] for r in rows),
        max(len(r[5]) for r in rows)), file=sys.stderr)


if __name__ == "__main__":
    main()
