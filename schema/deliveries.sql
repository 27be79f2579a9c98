-- Chat messages already taken on: one row per message (its chat and the
-- network's message ID), written once by the first delivery; a later
-- delivery of the same message finds the row and is answered without
-- running again. The service creates this table at start when it is
-- missing (the same statement as below) and removes rows older than its
-- redelivery window. Its account needs SELECT, INSERT, UPDATE and DELETE
-- here, and CREATE on the database for the start.
CREATE TABLE IF NOT EXISTS deliveries (
  id          BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,  -- arrival order
  chat        VARBINARY(255) NOT NULL,                  -- the chat address, byte for byte
  message_id  VARBINARY(255) NOT NULL,                  -- the network's message ID, byte for byte
  received_at DATETIME NOT NULL,                        -- UTC, when the first delivery came
  PRIMARY KEY (id),
  UNIQUE KEY message (chat, message_id),
  KEY received_at (received_at)
) ENGINE=InnoDB
