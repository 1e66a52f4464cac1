-- The door lock service's records in a PostgreSQL database that several
-- front desks share ([RecordStore] Connection in each desk's Option.ini).
--
-- The program creates no tables: the operator runs this file once, as the
-- owner of the database, e.g.
--   psql "postgresql://doorlock@pms-db/doorlock" -v ON_ERROR_STOP=1 -f schema-postgresql.sql
-- A database made from an earlier form of this file (without Desk and
-- IX_IssueCardRecord_RoomTime) is brought up to date by
-- upgrade-postgresql.sql, which may be run again at any time.
--
-- Date-times are the desks' local time (timestamp without time zone), as
-- Client.mdb keeps them. Texts are stored as the database's encoding holds
-- them; the program talks UTF-8.
--
-- T_Room has no unique key on RoomNo: adding a room that already has a row
-- adds another row, and an update changes every row of the room. Cards of
-- one room are kept apart by an advisory lock on the room key, not by a
-- key of the table.

CREATE TABLE T_Room (
    RoomNo          text,
    LastCheckInTime timestamp
);

CREATE INDEX IX_Room_RoomNo ON T_Room (RoomNo);

-- One row per attempt to write a guest card, written or not. Desk names the
-- desk that wrote it: [RecordStore] Desk, by default the desk's host name
-- and port, e.g. 'frontdesk1:8886'.
CREATE TABLE T_IssueCardRecord (
    Id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    RegisterId      text,
    CardNo          text,
    RoomNo          text,
    CardType        integer,
    LastCheckInTime timestamp,
    CheckInTime     timestamp,
    CheckOutTime    timestamp,
    IsCopy          boolean,
    GuestName       text,
    OpratingTime    timestamp,
    Desk            text
);

-- A room's cards, newest first (doorlock-records room ...).
CREATE INDEX IX_IssueCardRecord_RoomTime ON T_IssueCardRecord (RoomNo, OpratingTime);
