-- The alerts' tables in the contacts database. The service creates them
-- at start when they are missing (these same statements, one after
-- another). Its account needs SELECT, INSERT, UPDATE and DELETE here, and
-- CREATE on the database for the start.

-- The tracking server's events taken in, one row per event.id: written
-- before the event is answered (the server never sends an event twice on
-- purpose, and never again after a failure), so a second delivery of the
-- same event finds its row. fanned_out: its alerts are in the queue.
CREATE TABLE IF NOT EXISTS alert_events (
  event_id    BIGINT NOT NULL,           -- event.id
  device_id   BIGINT NOT NULL,           -- event.deviceId
  type        VARCHAR(64) NOT NULL,      -- event.type
  payload     MEDIUMBLOB NOT NULL,       -- the body as received
  received_at DATETIME(3) NOT NULL,      -- UTC
  fanned_out  TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (event_id),
  KEY pending (fanned_out, received_at)
) ENGINE=InnoDB;

-- Phones (their digits, as alerts are sent to them) whose owner answered
-- ALERTAS NO (ALERTAS SI removes the row).
CREATE TABLE IF NOT EXISTS alert_mutes (
  phone    VARBINARY(255) NOT NULL,
  muted_at DATETIME NOT NULL,            -- UTC
  PRIMARY KEY (phone)
) ENGINE=InnoDB;

-- The last alert of each device and type queued for each recipient: a
-- later one of the same device and type within the minimum interval (by
-- the events' own times) is not sent.
CREATE TABLE IF NOT EXISTS alert_last_told (
  device_id BIGINT NOT NULL,
  type      VARCHAR(64) NOT NULL,
  recipient VARBINARY(255) NOT NULL,
  event_id  BIGINT NOT NULL,             -- the event told
  told_ms   BIGINT NOT NULL,             -- its eventTime, milliseconds since 1970 UTC
  PRIMARY KEY (device_id, type, recipient)
) ENGINE=InnoDB
