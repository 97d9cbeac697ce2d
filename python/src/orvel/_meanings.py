"""What each result code of each C function means, in the words the
command-line tool uses. The tool's table (trace/src/result_meanings.cpp) is
the home of these words; a test (tests/facts) fails when the two differ."""

from __future__ import annotations

from collections.abc import Mapping

_SEND_FAILED = "sending the command block failed"
_REPLY_FAILED = "the reply was missing or refused by the reader"
_FOLLOW_UP_SEND_FAILED = "sending the GET RESPONSE follow-up failed"
_FOLLOW_UP_REPLY_FAILED = "the follow-up's reply was missing or refused by the reader"

_TWO_PHASE = {
    0: "both exchanges accepted",
    1: _SEND_FAILED,
    2: _REPLY_FAILED,
    3: _FOLLOW_UP_SEND_FAILED,
    4: _FOLLOW_UP_REPLY_FAILED,
}
_READ = {0: "data read", 1: "sending the read command failed", 2: _REPLY_FAILED}
_WRITE_TWO_PHASE = {
    0: "written (with a MAC: the card's response MAC matched)",
    1: "sending the write failed; card powered off",
    2: "the reply was missing or refused; card powered off",
    3: "sending the GET RESPONSE follow-up failed; card still powered",
    4: "the follow-up's reply was missing or refused; card still powered",
    5: "the card's response MAC does not match the computed MAC",
}
_WRITE_ONE_PHASE = {
    0: "written",
    1: "sending the write failed; card powered off",
    2: "the reply was missing or refused; card powered off",
}
_POWER = {
    2: "the reader's reply was missing or refused",
    3: "the reader answered with a status other than 00",
}

MEANINGS: Mapping[str, Mapping[int, str]] = {
    "COM_Open": {
        1: "port opened and configured",
        0: "the device did not open, or a configuration call failed",
        -1: "the device refused the line settings",
        -99: "the port was already open",
    },
    "COM_Close": {1: "port closed"},
    "COM_Setting": {
        1: "line settings applied",
        0: "the port is not open, or a configuration call failed",
        -1: "the device refused the line settings (the port stays open)",
    },
    "COM_Read": {1: "every byte arrived", 0: "not every byte arrived in time (the bytes that did are gone from the queue)"},
    "COM_Write": {1: "every byte written", 0: "not every byte was written in time"},
    "COM_RxBuffer_Clear": {1: "receive queue emptied", 0: "the receive queue was not emptied (port not open?)"},
    "COM_TxBuffer_Clear": {1: "transmit queue emptied", 0: "the transmit queue was not emptied (port not open?)"},
    "SetRxEvent": {1: "the device's error state cleared", 0: "the device's error state was not cleared (port not open?)"},
    "Gcr400PowerOn": {0: "card powered up", 1: "sending the power-up block failed", **_POWER},
    "Gcr400PowerOff": {0: "card powered down", 1: "sending the power-down block failed", **_POWER},
    "OrvelSendFrame": {0: "frame written", 1: "the frame was not written completely"},
    "OrvelRcvFrame": {
        0: "reply accepted",
        1: "no complete reply arrived",
        2: "the reply was refused by the reader-status rule",
    },
    "OrvelGetInfo": {0: "information read", 1: _SEND_FAILED, 2: _REPLY_FAILED},
    "OrvelSelFil": {**_TWO_PHASE, 0: "file selected"},
    "OrvelSetStatus": _TWO_PHASE,
    "OrvelSwrPrt": _TWO_PHASE,
    "OrvelRdBin": _READ,
    "OrvelRdRec": _READ,
    "OrvelUpdBin": _WRITE_TWO_PHASE,
    "OrvelWrBin": _WRITE_TWO_PHASE,
    "OrvelUpdBinPurse": _WRITE_ONE_PHASE,
    "OrvelWrBinPurse": _WRITE_ONE_PHASE,
    "OrvelWriteEFKey": _WRITE_ONE_PHASE,
    "OrvelCreate": {
        **_TWO_PHASE,
        0: "file created; the card's response MAC matched",
        5: "the card's response MAC does not match",
    },
    "OrvelSelPK": {**_TWO_PHASE, 0: "purse selected"},
    "OrvelRdBal": {
        0: "balance read",
        1: "sending the command failed; card powered off",
        2: "the reply was missing or refused; card powered off",
        3: "sending the GET RESPONSE follow-up failed; card still powered",
        4: "the follow-up's reply was missing or refused; card still powered",
    },
    "OrvelCredit": {
        0: "credit accepted by the reader",
        1: "sending the credit failed; card powered off",
        2: "the reply was missing or refused (the card may have acted); card powered off",
    },
    "OrvelDebit": {
        0: "both exchanges accepted (reader status 00: the card agreed, E7: it refused)",
        1: "sending the debit failed; card powered off",
        2: "the reply was missing or refused (the card may have acted); card powered off",
        3: "sending the GET RESPONSE follow-up failed; card still powered",
        4: "the follow-up's reply was missing or refused; card still powered",
        5: "the amount is outside 0 to FFFFFF; nothing was sent",
    },
    "OrvelUpdatePurseValue": {
        0: "purse-value record written",
        1: "selecting the file failed; card left powered",
        2: "writing the record failed; card powered off",
    },
    "OrvelSelFK": {**_TWO_PHASE, 0: "key file selected"},
    "OrvelAuth": {
        0: "the card's cryptogram matched; session keys derived",
        1: "the key-file selection failed",
        2: "the card's cryptogram does not match these keys",
    },
    "OrvelInfoFile": {
        0: "card powered up, 3F01 selected and authenticated",
        1: "powering the card up failed",
        2: "selecting 3F01 failed; card powered off",
        3: "authentication failed (key-file selection or cryptogram); card powered off",
    },
    "OrvelVerify": {
        0: "the reader accepted the reply (the card's verdict is in SW1 SW2)",
        1: "sending VERIFY failed; card powered off",
        2: "the reply was missing or refused; card powered off",
    },
    "OrvelBCardRead": {
        0: "record read",
        1: "powering up or the first read failed",
        2: "presenting the code failed; card powered off",
        3: "reading the record failed; card powered off",
    },
    "OrvelMakeSysKey": {
        0: "system key derived; card powered off",
        1: "powering the card up failed",
        2: "reading the serial number failed; card powered off",
    },
    "OrvelChangeKey": {
        0: "both key records written; card powered off",
        1: "powering the card up failed",
        2: "reading the serial number or authenticating with the present key failed",
        3: "writing the first key record failed; the key is unchanged",
        4: "writing the second key record failed after the first was written",
    },
}


def meaning(function: str, result: int) -> str:
    """What `result` of `function` means."""
    codes = MEANINGS.get(function)
    if codes is None:
        return "result of an unknown function"
    return codes.get(result, f"a result code {function} does not use")
