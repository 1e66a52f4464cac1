-- Brings a record store made from an earlier schema-postgresql.sql up to
-- date: the desk that wrote each card (T_IssueCardRecord.Desk; rows written
-- before keep it NULL) and the index that finds a room's cards by time.
-- Nothing else changes, and running it again changes nothing.
--
-- Run it as the owner of the tables, e.g.
--   psql "postgresql://doorlock@pms-db/doorlock" -v ON_ERROR_STOP=1 -f upgrade-postgresql.sql
-- A desk whose account owns the tables does the same at its start.

ALTER TABLE T_IssueCardRecord ADD COLUMN IF NOT EXISTS Desk text;

CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_RoomTime ON T_IssueCardRecord (RoomNo, OpratingTime);
