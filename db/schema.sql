-- Client.mdb: the door lock service's own records (SQLite).
--
-- The program creates no tables; the build makes an empty Client.mdb from
-- this file, and an installation ships it. A Client.mdb made before Desk and
-- IX_IssueCardRecord_RoomTime were added gains both when the program opens
-- it (its rows keep an empty Desk).
--
-- Stored values, so that other tools can read them:
--   date-time   local time as text 'YYYY-MM-DD HH:MM:SS.SSS' (date() and
--               strftime() work on it); NULL or '' reads as "no time"
--   text        UTF-8
--   IsCopy      0 or 1
--
-- T_Room has no unique key on RoomNo: adding a room that already has a row
-- adds another row, and an update changes every row of the room.

CREATE TABLE T_Room (
    RoomNo          TEXT,
    LastCheckInTime TEXT
);

CREATE INDEX IX_Room_RoomNo ON T_Room (RoomNo);

-- One row per attempt to write a guest card, written or not. Desk names the
-- desk that wrote it: [RecordStore] Desk, by default the desk's host name
-- and port, e.g. 'frontdesk1:8886'.
CREATE TABLE T_IssueCardRecord (
    Id              INTEGER PRIMARY KEY,
    RegisterId      TEXT,
    CardNo          TEXT,
    RoomNo          TEXT,
    CardType        INTEGER,
    LastCheckInTime TEXT,
    CheckInTime     TEXT,
    CheckOutTime    TEXT,
    IsCopy          INTEGER,
    GuestName       TEXT,
    OpratingTime    TEXT,
    Desk            TEXT
);

-- A room's cards, newest first (doorlock-records room ...).
CREATE INDEX IX_IssueCardRecord_RoomTime ON T_IssueCardRecord (RoomNo, OpratingTime);
